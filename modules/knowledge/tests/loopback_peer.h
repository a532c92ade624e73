// The recording HTTP peer of the knowledge runtime's tests: the shared
// loopback peer (ondrik/test_support/loopback_peer.h) under the names these
// tests use, plus the fixed replies they start it with. Tests start one,
// point a client at Url(), and stop it by destroying it.
#ifndef VEXA_MODULES_KNOWLEDGE_TESTS_LOOPBACK_PEER_H_
#define VEXA_MODULES_KNOWLEDGE_TESTS_LOOPBACK_PEER_H_

#include "ondrik/test_support/loopback_peer.h"

namespace vexa::modules::knowledge::testing {

// A request a peer received.
using ReceivedRequest = ::ondrik::test_support::RecordedRequest;
// One scripted answer.
using PeerAnswer = ::ondrik::test_support::ScriptedReply;
// Chooses the answer for each request, on the server's threads.
using PeerScript = ::ondrik::test_support::ReplyScript;
// Certificate and key files (PEM) for a TLS peer.
using PeerTlsFiles = ::ondrik::test_support::PeerTlsFiles;
using ::ondrik::test_support::ClosedLoopbackPort;

// Fixed ways a peer answers every POST.
enum class PeerReply {
  kCreated201,
  kError500,
  kSilent,       // reads the request and never answers until the peer stops
  kJsonOkTrue,   // 200 {"ok":true}
  kJsonOkFalse,  // 200 {"ok":false,"message":"schema broken"}
};

// The answer a fixed reply stands for.
PeerAnswer AnswerFor(PeerReply reply);

class LoopbackPeer : public ::ondrik::test_support::LoopbackPeer {
 public:
  using ::ondrik::test_support::LoopbackPeer::LoopbackPeer;
  // `tls`: HTTPS on a self-signed certificate for 127.0.0.1.
  explicit LoopbackPeer(PeerReply reply, bool tls = false);
};

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_TESTS_LOOPBACK_PEER_H_
