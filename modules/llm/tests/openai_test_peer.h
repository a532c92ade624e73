// The scripted chat-completions peer of the OpenAI-compatible engine's tests:
// the shared loopback peer (plain or TLS on a self-signed certificate) under
// the names these tests use, and the configuration and requests they start
// from. Stopped by destroying it.
#ifndef VEXA_MODULES_LLM_TESTS_OPENAI_TEST_PEER_H_
#define VEXA_MODULES_LLM_TESTS_OPENAI_TEST_PEER_H_

#include <string>

#include "ondrik/test_support/loopback_peer.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm::testing {

// A request the peer received (the connection's address pseudo-headers left
// out) and one scripted answer: a status and body, or server-sent-event
// chunks with a pause before each.
using PeerRequest = ::ondrik::test_support::RecordedRequest;
using PeerAnswer = ::ondrik::test_support::ScriptedReply;
using PeerScript = ::ondrik::test_support::ReplyScript;
using OpenAiTestPeer = ::ondrik::test_support::LoopbackPeer;
using ::ondrik::test_support::ClosedLoopbackPort;

// The body of one streamed chunk event with `content` as its delta.
inline std::string DeltaEvent(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content +
         "\"},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n";
}

// The engine configuration the tests start from: `url`, 5 s time-outs and
// "gpt-x" mapped to the remote name "remote-x".
inline OpenAiCompatConfig PeerConfig(const std::string& url) {
  OpenAiCompatConfig config;
  config.base_url = url;
  config.timeout_ms = 5000;
  config.models = {{"gpt-x", "remote-x"}};
  return config;
}

inline ModelManifest RemoteManifest(const std::string& model_id = "gpt-x") {
  ModelManifest manifest;
  manifest.model_id = model_id;
  manifest.engine_kind = kEngineKindOpenAiCompat;
  manifest.engine_class = kEngineClassOpenAiCompat;
  return manifest;
}

// One user message "hi", temperature 0.5, top_p 1.0, 16 tokens.
inline LlmRequest HiRequest() {
  LlmRequest request;
  request.messages = {{"user", "hi", "", "", ""}};
  request.temperature = 0.5;
  request.top_p = 1.0;
  request.max_tokens = 16;
  return request;
}

}  // namespace vexa::modules::llm::testing

#endif  // VEXA_MODULES_LLM_TESTS_OPENAI_TEST_PEER_H_
