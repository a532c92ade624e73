// Linked only against libvexa_knowledge_runtime.so (plus the test peer):
// the three HTTP clients must be exported and work from a host program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "loopback_peer.h"
#include "vexa/modules/knowledge/retrieval/http_model_clients.h"

namespace vexa::modules::knowledge {
namespace {

using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::ReceivedRequest;

// One peer plays all three services and picks its reply by path, so each client must build its own
// request, send it and parse a reply in its own format for the test to pass.
TEST(HttpModelClientExportsTest, AHostBuildsAllThreeClientsAndEmbedsThroughAPeer) {
  LoopbackPeer peer([](const ReceivedRequest& request) {
    PeerAnswer answer;
    if (request.path == "/rerank") {
      answer.body = R"({"results":[{"index":0,"relevance_score":0.5}]})";
    } else if (request.path == "/embeddings") {
      answer.body = R"({"data":[{"embedding":[0.25,0.75],"index":0}]})";
    } else {
      // The Google client ends up here because its path holds a model name and is not compared.
      answer.body = R"({"embedding":{"values":[0.5]}})";
    }
    return answer;
  });
  OpenAiCompatEmbeddingConfig openai_config;
  openai_config.base_url = peer.Url();
  openai_config.timeout_ms = 5000;
  OpenAiCompatEmbeddingClient openai(openai_config);
  EmbedRequest request;
  request.text = "hello";
  const auto vector = openai.Embed(request);
  ASSERT_TRUE(vector.ok()) << vector.error.message;
  // 0.25 and 0.75 are exact in binary, so comparing floats for equality works.
  EXPECT_EQ(vector.value.vector, (std::vector<float>{0.25f, 0.75f}));

  GoogleGenAiEmbeddingConfig google_config;
  google_config.base_url = peer.Url();
  // This client refuses an empty key before it sends anything, so one must be set; the other two
  // are used without a key.
  google_config.api_key = "key";
  GoogleGenAiEmbeddingClient google(google_config);
  // The reply's single value 0.5 gives a dimension of 1.
  EXPECT_EQ(google.Embed(request).value.dims, 1);

  OpenAiCompatRerankConfig rerank_config;
  rerank_config.base_url = peer.Url();
  OpenAiCompatRerankClient rerank(rerank_config);
  RerankRequest ask;
  ask.query = "q";
  ask.documents = {"a"};
  const auto hits = rerank.Rerank(ask);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  EXPECT_EQ(hits.value.hits.size(), 1u);
  EXPECT_STREQ(rerank.BackendName(), "openai_compat");
}

}  // namespace
}  // namespace vexa::modules::knowledge
