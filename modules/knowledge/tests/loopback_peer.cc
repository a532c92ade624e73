/*
 * Maps each fixed reply to a scripted answer and starts the shared peer with a script that repeats
 * it for every request.
 */
#include "loopback_peer.h"

namespace vexa::modules::knowledge::testing {

PeerAnswer AnswerFor(PeerReply reply) {
  // Fields a case leaves alone keep the defaults of PeerAnswer.
  PeerAnswer answer;
  switch (reply) {
    case PeerReply::kCreated201:
      answer.status = 201;
      answer.content_type.clear();
      break;
    case PeerReply::kError500:
      answer.status = 500;
      answer.content_type.clear();
      break;
    case PeerReply::kSilent:
      answer.silent = true;
      break;
    case PeerReply::kJsonOkTrue:
      answer.body = "{\"ok\":true}";
      break;
    case PeerReply::kJsonOkFalse:
      answer.body = "{\"ok\":false,\"message\":\"schema broken\"}";
      break;
  }
  return answer;
}

// The script captures the reply by value because it runs after the constructor's parameter is
// gone.
LoopbackPeer::LoopbackPeer(PeerReply reply, bool tls)
    : ::ondrik::test_support::LoopbackPeer(
          [reply](const ReceivedRequest&) { return AnswerFor(reply); }, tls) {}

}  // namespace vexa::modules::knowledge::testing
