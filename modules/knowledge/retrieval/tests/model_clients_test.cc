/*
 * Checks what the embedding and rerank client interfaces supply by default: a batch embed built
 * from single embeds, and a backend name. The embedding stub overrides the single call alone and
 * logs the texts it gets, so the tests can read from that log which texts the default batch sent,
 * in what order and where it stopped. The last test also expects HNSW search to be reported as
 * available.
 */
#include "vexa/modules/knowledge/core/model_clients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {
namespace {

// Embeds a text as its length; fails for the text "fail". Records every call.
class CountingEmbeddingClient : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override {
    // Logged before the failure check, so a failing text appears in the log too.
    seen.push_back(request.text);
    if (request.text == "fail") {
      KnowledgeError error =
          KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "embed: down", true);
      // Filled so that a batch passing on just the code and message, without the details, would be
      // caught.
      error.details = {"status 503"};
      return KnowledgeStatusOr<EmbedResult>::Fail(std::move(error));
    }
    EmbedResult result;
    result.model = request.model;
    result.vector = {static_cast<float>(request.text.size())};
    result.dims = 1;
    return KnowledgeStatusOr<EmbedResult>::Ok(std::move(result));
  }

  std::vector<std::string> seen;
};

std::vector<EmbedRequest> Requests(const std::vector<std::string>& texts) {
  std::vector<EmbedRequest> requests;
  for (const std::string& text : texts) {
    EmbedRequest request;
    request.model = "m";
    request.text = text;
    requests.push_back(request);
  }
  return requests;
}

TEST(DefaultEmbedBatchTest, EmbedsInOrderThroughEmbed) {
  CountingEmbeddingClient client;
  // The lengths 1, 3, 2 are neither rising nor falling, so reordered results would show.
  auto result = client.EmbedBatch(Requests({"a", "bbb", "cc"}));
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value.size(), 3u);
  EXPECT_EQ(result.value[0].vector, std::vector<float>{1});
  EXPECT_EQ(result.value[1].vector, std::vector<float>{3});
  EXPECT_EQ(result.value[2].vector, std::vector<float>{2});
  EXPECT_EQ(client.seen, (std::vector<std::string>{"a", "bbb", "cc"}));
}

TEST(DefaultEmbedBatchTest, EmptyBatchSucceedsWithoutACall) {
  CountingEmbeddingClient client;
  auto result = client.EmbedBatch({});
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(result.value.empty());
  EXPECT_TRUE(client.seen.empty());
}

TEST(DefaultEmbedBatchTest, FirstFailureEndsTheBatchWithItsWholeError) {
  CountingEmbeddingClient client;
  // The embedding of "a" succeeds but is dropped: a failed batch returns no partial results.
  auto result = client.EmbedBatch(Requests({"a", "fail", "c"}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_EQ(result.error.message, "embed: down");
  EXPECT_TRUE(result.error.retryable);
  EXPECT_EQ(result.error.details, std::vector<std::string>{"status 503"});
  EXPECT_TRUE(result.value.empty());
  EXPECT_EQ(client.seen, (std::vector<std::string>{"a", "fail"}));  // "c" never sent
}

class NullRerankClient : public IKrRerankClient {
 public:
  // Returns a default-built status; the test asks this client for its backend name and does not
  // call Rerank.
  KnowledgeStatusOr<RerankResult> Rerank(const RerankRequest&) override { return {}; }
};

TEST(ModelClientTest, DefaultBackendNamesAndHnsw) {
  CountingEmbeddingClient embed;
  NullRerankClient rerank;
  EXPECT_STREQ(embed.BackendName(), "unknown");
  EXPECT_STREQ(rerank.BackendName(), "unknown");
  EXPECT_TRUE(HnswAvailable());
}

}  // namespace
}  // namespace vexa::modules::knowledge
