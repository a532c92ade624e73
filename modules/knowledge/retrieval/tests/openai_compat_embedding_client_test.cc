// OpenAiCompatEmbeddingClient against a loopback peer: request text and
// headers, reading replies, and batches placed by index or redone text by
// text.
#include <gtest/gtest.h>

#include <atomic>

#include "http_model_clients_test_support.h"

namespace vexa::modules::knowledge {
namespace {

using json = nlohmann::json;
using testing::Always;
using testing::JsonAnswer;
using testing::LoopbackPeer;
using testing::OpenAiConfig;
using testing::OpenAiElement;
using testing::PeerAnswer;
using testing::PeerScript;
using testing::ReceivedRequest;
using testing::Text;
using testing::TextAnswer;
using testing::Texts;

// A minimal valid reply without a "model" field, for tests that look at the request or at where
// the model name comes from.
const json kOneVector = {{"data", json::array({OpenAiElement({0.5f, 1.0f}, 0)})}};

TEST(OpenAiCompatEmbeddingTest, SendsTheExactBodyAndBearerHeaderToTheEmbeddingsPath) {
  LoopbackPeer peer(Always(JsonAnswer(kOneVector)));
  // The base path ends in a slash, yet the target must come out as "/v1/embeddings" without a
  // doubled one.
  OpenAiCompatEmbeddingClient with_key(OpenAiConfig(peer.Url("/v1/"), "sk-test-key"));
  // Invalid UTF-8 is sent as U+FFFD; keys come sorted.
  ASSERT_TRUE(with_key.Embed(Text("caf\xC3\xA9 \xFF")).ok());
  OpenAiCompatEmbeddingClient without_key(OpenAiConfig(peer.Url()));
  ASSERT_TRUE(without_key.Embed(Text("x", "my-model")).ok());

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  EXPECT_EQ(requests[0].body,
            "{\"input\":\"caf\xC3\xA9 \xEF\xBF\xBD\",\"model\":\"text-embedding-3-small\"}");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-test-key");
  // The client does not inflate replies, so it must not invite the server to compress them.
  EXPECT_FALSE(requests[0].HasHeader("Accept-Encoding"));
  EXPECT_EQ(requests[0].Header("Connection"), "close");
  EXPECT_EQ(requests[1].target, "/embeddings");
  EXPECT_EQ(requests[1].body, R"({"input":"x","model":"my-model"})");
  // Without a key the header is left out entirely, not sent with an empty token.
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
}

TEST(OpenAiCompatEmbeddingTest, ModelComesFromRequestThenConfigThenDefault) {
  LoopbackPeer peer(Always(JsonAnswer(kOneVector)));
  auto config = OpenAiConfig(peer.Url());
  config.model = "configured";
  OpenAiCompatEmbeddingClient client(config);
  // The reply names no model, so the result shows the name the client settled on: the request's
  // first, then the configured one.
  EXPECT_EQ(client.Embed(Text("a", "asked")).value.model, "asked");
  EXPECT_EQ(client.Embed(Text("a")).value.model, "configured");
  EXPECT_EQ(json::parse(peer.Requests()[1].body)["model"], "configured");
  EXPECT_STREQ(client.BackendName(), "openai_compat");
}

// The third field holds the expected model name when the case succeeds and the expected error
// message when it fails.
struct ReplyCase {
  const char* body;
  bool ok;
  std::string message_or_model;
  std::vector<float> vector;
};

TEST(OpenAiCompatEmbeddingTest, ReadsTheFirstDataElementOrNamesWhatIsMissing) {
  // Entries that are not numbers are dropped, not read as zero: [0.5,1,"x",null,2] becomes three
  // values. The vector fails as empty when nothing is left, and a missing or non-array "embedding"
  // has its own message. Elements after the first are not looked at, because one text was sent.
  const ReplyCase cases[] = {
      {R"({"data":[{"embedding":[0.5,1,"x",null,2]}]})",
       true,
       "text-embedding-3-small",
       {0.5f, 1.0f, 2.0f}},
      {R"({"data":[{"embedding":[3]}],"model":"served-model"})", true, "served-model", {3.0f}},
      // A "model" that is not a string is ignored.
      {R"({"data":[{"embedding":[3]}],"model":7})", true, "text-embedding-3-small", {3.0f}},
      {R"({"data":[{"embedding":[1,2]},{"embedding":[9]}]})",
       true,
       "text-embedding-3-small",
       {1.0f, 2.0f}},
      {R"({"data":[]})", false, "embed response missing data[]", {}},
      {R"({"data":{}})", false, "embed response missing data[]", {}},
      {R"({"vectors":[]})", false, "embed response missing data[]", {}},
      {"[1,2]", false, "embed response missing data[]", {}},
      {R"({"data":[{"embedding":[]}]})", false, "embed vector empty", {}},
      {R"({"data":[{"embedding":["a"]}]})", false, "embed vector empty", {}},
      {R"({"data":[{"vector":[1]}]})", false, "embed response missing embedding", {}},
      {R"({"data":[{"embedding":{"0":1}}]})", false, "embed response missing embedding", {}},
      {R"({"data":[7]})", false, "embed response missing embedding", {}},
      {"not json", false, "embed response not json", {}},
      {"", false, "embed response not json", {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackPeer peer(Always(TextAnswer(c.body)));
    OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
    const auto result = client.Embed(Text("hello"));
    ASSERT_EQ(result.ok(), c.ok) << result.error.message;
    if (c.ok) {
      EXPECT_EQ(result.value.model, c.message_or_model);
      EXPECT_EQ(result.value.vector, c.vector);
      // The dimension counts the values that were kept, so the first case gives 3 and not 5.
      EXPECT_EQ(result.value.dims, static_cast<int32_t>(c.vector.size()));
    } else {
      EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
      EXPECT_EQ(result.error.message, c.message_or_model);
      // These replies arrived with a good status but unusable content, which the client does not
      // mark as worth retrying.
      EXPECT_FALSE(result.error.retryable);
    }
  }
}

TEST(OpenAiCompatEmbeddingTest, RefusesBadInputBeforeSending) {
  LoopbackPeer peer(Always(JsonAnswer(kOneVector)));
  struct Case {
    std::string base_url;
    std::vector<std::string> texts;
    KnowledgeErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {peer.Url(), {""}, KnowledgeErrorCode::kInvalidArgument, "embed text empty"},
      {peer.Url(), {"a", ""}, KnowledgeErrorCode::kInvalidArgument, "embed text empty"},
      {"", {"a"}, KnowledgeErrorCode::kUnavailable, "embedding base_url empty"},
      {"", {"a", "b"}, KnowledgeErrorCode::kUnavailable, "embedding base_url empty"},
      {"http://:8080/v1", {"a"}, KnowledgeErrorCode::kUnavailable, "embedding base_url invalid"},
      {"https:///v1", {"a", "b"}, KnowledgeErrorCode::kUnavailable, "embedding base_url invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url + " / " + std::to_string(c.texts.size()));
    OpenAiCompatEmbeddingClient client(OpenAiConfig(c.base_url));
    // One-text and two-text lists both go through EmbedBatch, so the checks are covered for the
    // single and the batch route.
    const auto result = client.EmbedBatch(Texts(c.texts));
    EXPECT_EQ(result.error.code, c.code);
    EXPECT_EQ(result.error.message, c.message);
    EXPECT_FALSE(result.error.retryable);
  }
  // Covers the cases that point at this peer: the empty text in second place is found before "a"
  // is sent.
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// Answers a batch with `batch` and each single request with its own vector
// [position of the text in "abc"...], so item-by-item results are visible.
PeerScript BatchThenSingles(PeerAnswer batch) {
  // The batch answer is captured by value because the script runs after this function has
  // returned.
  return [batch](const ReceivedRequest& request) {
    const json body = json::parse(request.body);
    // The client sends an array as "input" for a batch and a plain string for a single text, which
    // is how the two are told apart.
    if (body["input"].is_array()) return batch;
    // "a" gives 10, "b" 11 and "c" 12, clear of the values 0 to 2 that the batch replies carry.
    const float value = static_cast<float>(body["input"].get<std::string>()[0] - 'a' + 10);
    return JsonAnswer({{"data", json::array({OpenAiElement({value}, 0)})}});
  };
}

struct BatchCase {
  const char* name;
  PeerAnswer batch;
  size_t requests;  // what the peer sees in all
};

// A batch reply is taken whole or not at all. If a slot stays empty, an index is missing, repeated
// or not a number, or the status is bad, the three texts are sent again one by one, which makes 1
// + 3 = 4 requests.
TEST(OpenAiCompatEmbeddingTest, BatchesArePlacedByIndexOrRedoneTextByText) {
  auto data = [](std::vector<json> elements) { return JsonAnswer({{"data", elements}}); };
  const json e0 = OpenAiElement({0.0f}, 0), e1 = OpenAiElement({1.0f}, 1),
             e2 = OpenAiElement({2.0f}, 2);
  // Built as a valid element first and then stripped, so the missing index is its sole defect.
  json no_index = OpenAiElement({1.0f}, 1);
  no_index.erase("index");
  json string_index = OpenAiElement({1.0f}, 1);
  string_index["index"] = "1";
  // In the second row index 3 lies outside the three slots and is skipped; slot 2 then has no
  // vector, and that gap triggers the redo.
  const BatchCase cases[] = {
      {"order 2, 0, 1", data({e2, e0, e1}), 1},
      {"index past the end skipped leaves a gap", data({e0, e1, OpenAiElement({9.0f}, 3)}), 4},
      {"2 of 3", data({e0, e1}), 4},
      {"a missing index", data({e0, no_index, e2}), 4},
      {"a string index", data({e0, string_index, e2}), 4},
      {"a repeated index", data({e0, e0, e2}), 4},
      {"an element without embedding", data({e0, json{{"index", 1}}, e2}), 4},
      {"an element without numbers", data({e0, OpenAiElement({}, 1), e2}), 4},
      {"status 500", TextAnswer("busy", 500), 4},
      {"status 400", TextAnswer("bad", 400), 4},
      {"not json", TextAnswer("<html>"), 4},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(BatchThenSingles(c.batch));
    OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
    const auto result = client.EmbedBatch(Texts({"a", "b", "c"}));
    ASSERT_TRUE(result.ok()) << result.error.message;
    ASSERT_EQ(result.value.size(), 3u);
    EXPECT_EQ(peer.RequestCount(), c.requests);
    for (size_t i = 0; i < 3; ++i) {
      // With one request the batch was accepted and text i must hold value i, even though the
      // first reply lists its elements as 2, 0, 1. Otherwise every value must come from the single
      // calls, 10 to 12, with none left over from the batch.
      const float expected = c.requests == 1 ? static_cast<float>(i) : static_cast<float>(i + 10);
      EXPECT_EQ(result.value[i].vector, std::vector<float>{expected}) << i;
      EXPECT_EQ(result.value[i].dims, 1);
    }
  }
}

TEST(OpenAiCompatEmbeddingTest, BatchBodyAndModelComeFromTheFirstRequest) {
  // The elements come in reverse order and the reply names its own model, which then wins over the
  // requested one.
  LoopbackPeer peer(Always(JsonAnswer(
      {{"data", {OpenAiElement({1.0f}, 1), OpenAiElement({0.0f}, 0)}}, {"model", "served"}})));
  OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
  std::vector<EmbedRequest> requests = {Text("one", "first-model"), Text("two", "ignored")};
  const auto result = client.EmbedBatch(requests);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value[0].model, "served");
  // One body carries one model for the whole batch, so the second request's "ignored" is not sent.
  EXPECT_EQ(peer.Requests()[0].body, R"({"input":["one","two"],"model":"first-model"})");
}

TEST(OpenAiCompatEmbeddingTest, ABatchWhoseFirstSingleFailsStopsThere) {
  // Declared before the peer, so it outlives the script that refers to it.
  std::atomic<int> seen{0};
  LoopbackPeer peer([&seen](const ReceivedRequest&) {
    ++seen;
    return TextAnswer("overloaded", 500);
  });
  OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
  const auto result = client.EmbedBatch(Texts({"a", "b", "c"}));
  EXPECT_EQ(result.error.message, "embed http 500: overloaded");
  EXPECT_TRUE(result.error.retryable);
  // The batch is refused, then the single request for "a" fails and its error is returned; "b" and
  // "c" are not tried.
  EXPECT_EQ(seen.load(), 2);
}

TEST(OpenAiCompatEmbeddingTest, EmptyAndSingleBatchesBehaveLikeNothingAndEmbed) {
  LoopbackPeer peer(Always(TextAnswer("nope", 400)));
  OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
  const auto none = client.EmbedBatch({});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(peer.RequestCount(), 0u);
  const auto one = client.EmbedBatch(Texts({"a"}));
  EXPECT_EQ(one.error.message, "embed http 400: nope");
  EXPECT_FALSE(one.error.retryable);
  // A batch of one is sent as a plain string, in the same form as Embed, and its error is returned
  // directly.
  EXPECT_EQ(peer.Requests().at(0).body, R"({"input":"a","model":"text-embedding-3-small"})");
}

TEST(OpenAiCompatEmbeddingTest, ABatchWithoutResponseFailsWithoutRedoing) {
  LoopbackPeer peer(testing::PeerReply::kSilent);
  OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
  const auto result = client.EmbedBatch(Texts({"a", "b"}));
  EXPECT_EQ(result.error.message, "embed http no response");
  EXPECT_TRUE(result.error.retryable);
  // Silence is treated differently from a bad status: redoing the texts singly could cost a
  // further time-out for each one, so the batch gives up after one request.
  EXPECT_EQ(peer.RequestCount(), 1u);
}

}  // namespace
}  // namespace vexa::modules::knowledge
