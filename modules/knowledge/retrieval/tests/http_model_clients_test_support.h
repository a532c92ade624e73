// Helpers for the tests of the HTTP model-service clients: client
// configurations aimed at a loopback peer and canned service replies.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_HTTP_MODEL_CLIENTS_TEST_SUPPORT_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_HTTP_MODEL_CLIENTS_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_peer.h"
#include "vexa/modules/knowledge/retrieval/http_model_clients.h"

namespace vexa::modules::knowledge::testing {

// A time-out that lets a silent peer end a test in about a second.
inline constexpr int32_t kShortTimeoutMs = 1000;

// Only status and body are set; the content type stays at PeerAnswer's default. dump() throws if a
// string in the body is not valid UTF-8, so use TextAnswer for broken replies.
inline PeerAnswer JsonAnswer(const nlohmann::json& body, int status = 200) {
  PeerAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

// The body is sent as given, which allows empty or malformed JSON. The content type is not changed
// to plain text.
inline PeerAnswer TextAnswer(const std::string& body, int status = 200) {
  PeerAnswer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

// The answer is captured by copy, so a temporary can be passed, and each request gets its own
// copy.
inline PeerScript Always(PeerAnswer answer) {
  return [answer](const ReceivedRequest&) { return answer; };
}

// One OpenAI-compatible "data" element.
inline nlohmann::json OpenAiElement(const std::vector<float>& vector, int index) {
  // Three name and value pairs make this an object, not an array.
  return {{"embedding", vector}, {"index", index}, {"object", "embedding"}};
}

inline OpenAiCompatEmbeddingConfig OpenAiConfig(const std::string& base_url,
                                                const std::string& key = "") {
  OpenAiCompatEmbeddingConfig config;
  config.base_url = base_url;
  config.api_key = key;
  config.timeout_ms = kShortTimeoutMs;
  return config;
}

// The default key is not empty because the client refuses an empty one before sending. The proxy
// test expects this default in its target, so change both together.
inline GoogleGenAiEmbeddingConfig GoogleConfig(const std::string& base_url,
                                               const std::string& key = "google-key-0123") {
  GoogleGenAiEmbeddingConfig config;
  config.base_url = base_url;
  config.api_key = key;
  config.timeout_ms = kShortTimeoutMs;
  return config;
}

// Tests with large bodies or many threads raise timeout_ms on the returned config.
inline OpenAiCompatRerankConfig RerankConfig(const std::string& base_url,
                                             const std::string& key = "") {
  OpenAiCompatRerankConfig config;
  config.base_url = base_url;
  config.api_key = key;
  config.timeout_ms = kShortTimeoutMs;
  return config;
}

// With an empty model the client uses the one from its configuration.
inline EmbedRequest Text(const std::string& text, const std::string& model = "") {
  EmbedRequest request;
  request.text = text;
  request.model = model;
  return request;
}

// Order is kept, so result i of a batch belongs to text i. An empty list gives an empty batch.
inline std::vector<EmbedRequest> Texts(const std::vector<std::string>& texts) {
  std::vector<EmbedRequest> requests;
  for (const std::string& text : texts) requests.push_back(Text(text));
  return requests;
}

// The documents are taken by value and moved into the request, so a temporary list is not copied.
inline RerankRequest RerankOf(const std::string& query, std::vector<std::string> documents,
                              int32_t top_n = 0) {
  RerankRequest request;
  request.query = query;
  request.documents = std::move(documents);
  request.top_n = top_n;
  return request;
}

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_HTTP_MODEL_CLIENTS_TEST_SUPPORT_H_
