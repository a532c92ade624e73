// The embedding-cosine and lexical rerank clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "retrieval_test_support.h"
#include "vexa/modules/knowledge/retrieval/rerank_clients.h"

namespace vexa::modules::knowledge {
namespace {

using testing::BagOfWordsEmbeddingClient;

// Bag-of-words vectors; fails the texts listed in `failing` and records
// every text it is sent.
class RecordingEmbeddingClient : public BagOfWordsEmbeddingClient {
 public:
  // The text and model are recorded before the failure check, so a text that is made to fail still
  // shows up in the lists.
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override {
    {
      // The lock covers the recording only and is released before the vector is computed.
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(request.text);
      models.push_back(request.model);
    }
    // A text fails only on an exact match with the whole string. The error is marked retryable, so
    // tests can check that the flag survives the client.
    for (const auto& f : failing) {
      if (request.text == f) {
        return KnowledgeStatusOr<EmbedResult>::Fail(
            KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "embed: down", true));
      }
    }
    return BagOfWordsEmbeddingClient::Embed(request);
  }
  // Set this before calling the client: Embed reads it without the lock.
  std::vector<std::string> failing;
  // Guards texts and models inside Embed. The tests read and clear both without it, between calls
  // to Rerank.
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::string> models;
};

// Builds a request with no model set. A top_n of 0 means no cut: the tests expect one hit for each
// document.
RerankRequest Rerank(const std::string& query, std::vector<std::string> docs, int top_n = 0) {
  RerankRequest request;
  request.query = query;
  request.documents = std::move(docs);
  request.top_n = top_n;
  request.tenant_id = "t1";
  return request;
}

TEST(EmbeddingCosineRerankTest, EqualDocumentScoresOneAndRanksFirst) {
  auto embedder = std::make_shared<RecordingEmbeddingClient>();
  EmbeddingCosineRerankClient client(embedder, "");
  EXPECT_STREQ(client.BackendName(), "embedding_cosine");
  const auto result = client.Rerank(
      Rerank("refund policy for orders",
             {"shipping times", "refund policy for orders", "orders and refund rules"}));
  ASSERT_TRUE(result.ok()) << result.error.message;
  ASSERT_EQ(result.value.hits.size(), 3u);
  // index is the position in the request's documents, not the rank.
  EXPECT_EQ(result.value.hits[0].index, 1);
  EXPECT_NEAR(result.value.hits[0].score, 1.0, 1e-9);
  // "orders and refund rules" shares two words with the query, "shipping times" none.
  EXPECT_EQ(result.value.hits[1].index, 2);
  EXPECT_EQ(result.value.hits[2].index, 0);
  // Neither the client nor the request names a model, so the name the embedder reports is used.
  EXPECT_EQ(result.value.model, "bow-test-64");
  // One call for the query, one per document, in order.
  EXPECT_THAT(embedder->texts,
              ::testing::ElementsAre("refund policy for orders", "shipping times",
                                     "refund policy for orders", "orders and refund rules"));
}

// The request's model goes before the client's own, and the chosen name is what the embedder
// receives.
TEST(EmbeddingCosineRerankTest, ModelChoiceAndTopN) {
  auto embedder = std::make_shared<RecordingEmbeddingClient>();
  EmbeddingCosineRerankClient client(embedder, "client-model");
  auto request = Rerank("alpha beta", {"alpha", "beta gamma", "alpha beta"}, 1);
  auto result = client.Rerank(request);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value.hits.size(), 1u);
  // The best match is the last document, so the cut to one hit has to follow the sorting.
  EXPECT_EQ(result.value.hits[0].index, 2);
  EXPECT_THAT(embedder->models, ::testing::Each(std::string("client-model")));

  // Each checks all recorded names, so those from the first call must go before the second is
  // checked.
  embedder->models.clear();
  request.model = "request-model";
  ASSERT_TRUE(client.Rerank(request).ok());
  EXPECT_THAT(embedder->models, ::testing::Each(std::string("request-model")));
}

TEST(EmbeddingCosineRerankTest, LongDocumentIsCutBeforeTheStraddlingCharacter) {
  auto embedder = std::make_shared<RecordingEmbeddingClient>();
  EmbeddingCosineRerankClient client(embedder, "");
  // 3999 ASCII bytes, then characters of 3 bytes: byte 4000 is the second
  // byte of the first of them.
  std::string doc(3999, 'a');
  while (doc.size() < 5000) doc += "\xE4\xB8\xAD";
  ASSERT_TRUE(client.Rerank(Rerank("q", {doc})).ok());
  // The query is embedded first, so the document is entry 1.
  ASSERT_EQ(embedder->texts.size(), 2u);
  // The first wide character fills bytes 3999 to 4001. Stopping at 4000 would leave its lead byte
  // alone, so the cut moves back to 3999.
  EXPECT_EQ(embedder->texts[1], std::string(3999, 'a'));

  embedder->texts.clear();
  // Here byte 4000 starts a new character, so the full 4000 bytes are kept and only "tail" goes.
  const std::string exact(4000, 'b');
  ASSERT_TRUE(client.Rerank(Rerank("q", {exact + "tail"})).ok());
  EXPECT_EQ(embedder->texts[1], exact);
}

TEST(EmbeddingCosineRerankTest, FailingDocumentScoresZeroAndTheRestGoOn) {
  auto embedder = std::make_shared<RecordingEmbeddingClient>();
  embedder->failing = {"third doc"};
  EmbeddingCosineRerankClient client(embedder, "");
  const auto result =
      client.Rerank(Rerank("doc words", {"first doc", "second doc", "third doc", "fourth doc"}));
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value.hits.size(), 4u);
  // The failed document stays in the list with score 0 and sorts last. It shares "doc" with the
  // query, so it would score above 0 had it been embedded.
  EXPECT_EQ(result.value.hits.back().index, 2);
  EXPECT_EQ(result.value.hits.back().score, 0.0);
  for (size_t i = 0; i + 1 < 4; ++i) EXPECT_GT(result.value.hits[i].score, 0.0);
}

TEST(EmbeddingCosineRerankTest, Failures) {
  // Having no embedder is reported as a retryable error from Rerank, not as a crash.
  EmbeddingCosineRerankClient none(nullptr, "m");
  auto result = none.Rerank(Rerank("q", {"a"}));
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_EQ(result.error.message, "embedding rerank: no embed client");
  EXPECT_TRUE(result.error.retryable);

  // The query's failure is passed on whole.
  auto embedder = std::make_shared<RecordingEmbeddingClient>();
  embedder->failing = {"bad query"};
  EmbeddingCosineRerankClient client(embedder, "");
  result = client.Rerank(Rerank("bad query", {"a"}));
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_EQ(result.error.message, "embed: down");
  EXPECT_TRUE(result.error.retryable);
  // The message comes from the embedder, which rejects empty text; the client adds nothing to it.
  result = client.Rerank(Rerank("", {"a"}));
  EXPECT_EQ(result.error.message, "embed text empty");

  // No documents: nothing embedded.
  embedder->texts.clear();
  // The query is not embedded either, so no embedder reports a model name and the backend name
  // stands in, unless the client was given one.
  result = client.Rerank(Rerank("q", {}));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value.hits.empty());
  EXPECT_EQ(result.value.model, "embedding_cosine");
  EXPECT_TRUE(embedder->texts.empty());
  EmbeddingCosineRerankClient named(embedder, "mine");
  EXPECT_EQ(named.Rerank(Rerank("q", {})).value.model, "mine");
}

// The score is the number of document tokens found in the query divided by the number of query
// tokens. Repeats in the document count: hello, world and hello against two query tokens give 3 /
// 2 = 1.5. An underscore separates tokens, so HELLO_THERE gives 1 / 2, while A1B2 is one token and
// only a1 matches. A query without tokens scores 0 instead of dividing by zero.
TEST(LexicalRerankTest, OverlapScores) {
  LexicalStubRerankClient client;
  struct Case {
    const char* query;
    const char* document;
    double score;
  };
  const std::vector<Case> cases = {
      {"Hello, World", "hello world hello", 1.5},
      {"Hello, World", "HELLO_THERE", 0.5},
      {"?!", "anything at all", 0.0},
      {"hello", "...", 0.0},
      {"数据库 配置", "数据库", 0.5},
      {"数据库配置", "数据库", 0.0},  // a CJK sentence is one token
      {"a1 b2", "A1B2 a1", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.document);
    const auto result = client.Rerank(Rerank(c.query, {c.document}));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value.hits.size(), 1u);
    EXPECT_DOUBLE_EQ(result.value.hits[0].score, c.score);
  }
}

TEST(LexicalRerankTest, OrderModelAndTopN) {
  LexicalStubRerankClient client;
  auto result = client.Rerank(Rerank("red apple", {"green pear", "red apple", "red car"}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value.model, "lexical-stub");
  ASSERT_EQ(result.value.hits.size(), 3u);
  // "red apple" scores 2 / 2, "red car" 1 / 2 and "green pear" 0.
  EXPECT_EQ(result.value.hits[0].index, 1);
  EXPECT_EQ(result.value.hits[1].index, 2);
  EXPECT_EQ(result.value.hits[2].index, 0);

  auto request = Rerank("red apple", {"green pear", "red apple", "red car"}, 1);
  request.model = "chosen";
  result = client.Rerank(request);
  ASSERT_EQ(result.value.hits.size(), 1u);
  EXPECT_EQ(result.value.hits[0].index, 1);
  EXPECT_EQ(result.value.model, "chosen");

  // Punctuation only: every document kept, all 0.
  result = client.Rerank(Rerank("...", {"a", "b", "c"}));
  ASSERT_EQ(result.value.hits.size(), 3u);
  for (const auto& hit : result.value.hits) EXPECT_EQ(hit.score, 0.0);
}

}  // namespace
}  // namespace vexa::modules::knowledge
