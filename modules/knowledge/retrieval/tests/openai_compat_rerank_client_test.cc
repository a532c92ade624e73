// OpenAiCompatRerankClient against a loopback peer: the path walk, the
// request it sends and how it reads the hits.
#include <gtest/gtest.h>

#include "http_model_clients_test_support.h"

namespace vexa::modules::knowledge {
namespace {

using json = nlohmann::json;
using testing::Always;
using testing::ClosedLoopbackPort;
using testing::JsonAnswer;
using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::ReceivedRequest;
using testing::RerankConfig;
using testing::RerankOf;
using testing::TextAnswer;

// The better hit names document 1, so a client that mixed up a hit's position with its index would
// be noticed.
const json kTwoHits = {
    {"results",
     {{{"index", 1}, {"relevance_score", 0.9}}, {{"index", 0}, {"relevance_score", 0.1}}}}};

// Answers 404 everywhere except on `good_path`.
testing::PeerScript OnlyOn(const std::string& good_path, PeerAnswer good) {
  // Both values are captured by copy because the script is called after this function returns.
  return [good_path, good](const ReceivedRequest& request) {
    return request.path == good_path ? good : TextAnswer("missing", 404);
  };
}

// Lists the targets as the peer recorded them, which lets a test check the order of the walk and
// not just its length.
std::vector<std::string> Paths(const LoopbackPeer& peer) {
  std::vector<std::string> paths;
  for (const ReceivedRequest& r : peer.Requests()) paths.push_back(r.target);
  return paths;
}

TEST(OpenAiCompatRerankTest, WalksThePathsUntilOneExists) {
  LoopbackPeer peer(OnlyOn("/v1/rerank", JsonAnswer(kTwoHits)));
  OpenAiCompatRerankClient client(RerankConfig(peer.Url()));
  const auto result = client.Rerank(RerankOf("q", {"a", "b"}));
  ASSERT_TRUE(result.ok()) << result.error.message;
  // The 404 on "/rerank" moves the walk on; the hit on "/v1/rerank" ends it.
  EXPECT_EQ(Paths(peer), (std::vector<std::string>{"/rerank", "/v1/rerank"}));
  ASSERT_EQ(result.value.hits.size(), 2u);
  EXPECT_EQ(result.value.hits[0].index, 1);
  EXPECT_EQ(result.value.model, "rerank");
  EXPECT_STREQ(client.BackendName(), "openai_compat");
}

TEST(OpenAiCompatRerankTest, AFailingStatusOtherThan404Or405EndsTheWalk) {
  LoopbackPeer peer(Always(TextAnswer("boom", 500)));
  OpenAiCompatRerankClient client(RerankConfig(peer.Url("/v1")));
  const auto result = client.Rerank(RerankOf("q", {"a"}));
  EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
  // The message names the status and path but not the body "boom", unlike the embedding client's
  // errors. With base "/v1" two more candidates remained, and the single request shows that they
  // were skipped.
  EXPECT_EQ(result.error.message, "rerank HTTP 500 path=/v1/rerank");
  EXPECT_TRUE(result.error.retryable);
  EXPECT_EQ(peer.RequestCount(), 1u);
}

TEST(OpenAiCompatRerankTest, MissingEverywhereGivesTheLastPathsMessage) {
  // Declared before the peer because the script holds a reference to it.
  PeerAnswer not_allowed = TextAnswer("", 405);
  LoopbackPeer peer([&not_allowed](const ReceivedRequest& r) {
    return r.path == "/rerank" ? not_allowed : TextAnswer("", 404);
  });
  OpenAiCompatRerankClient client(RerankConfig(peer.Url("/v1/")));
  const auto result = client.Rerank(RerankOf("q", {"a"}));
  // The first two paths answer 404 and the last 405; the last outcome is the one reported. It
  // counts as retryable here, whereas the embedding client treats a 404 as final.
  EXPECT_EQ(result.error.message, "rerank HTTP 405 path=/rerank");
  EXPECT_TRUE(result.error.retryable);
  EXPECT_EQ(Paths(peer), (std::vector<std::string>{"/v1/rerank", "/v1/v1/rerank", "/rerank"}));

  auto config = RerankConfig(peer.Url("/api"));
  // A configured path leaves nothing to walk: its 404 is reported at once, under the base path and
  // with the slash added.
  config.path = "rerank";
  const auto only = OpenAiCompatRerankClient(config).Rerank(RerankOf("q", {"a"}));
  EXPECT_EQ(only.error.message, "rerank HTTP 404 path=/api/rerank");
}

TEST(OpenAiCompatRerankTest, NoResponseAnywhereNamesTheLastPath) {
  OpenAiCompatRerankClient closed(
      RerankConfig("http://127.0.0.1:" + std::to_string(ClosedLoopbackPort())));
  const auto result = closed.Rerank(RerankOf("q", {"a"}));
  // A missing response does not stop the walk the way a status 500 does, so the message names
  // "/v1/rerank", the second and last candidate.
  EXPECT_EQ(result.error.message, "rerank HTTP failed path=/v1/rerank");
  EXPECT_TRUE(result.error.retryable);

  OpenAiCompatRerankClient empty(RerankConfig(""));
  const auto refused = empty.Rerank(RerankOf("q", {"a"}));
  // An empty base URL is refused before any path is chosen, so the message has none. It is still
  // retryable, unlike the same mistake with the embedding client.
  EXPECT_EQ(refused.error.message, "rerank base_url empty");
  EXPECT_TRUE(refused.error.retryable);

  // No host: every path ends without response.
  OpenAiCompatRerankClient hostless(RerankConfig("http://:1/v2"));
  // Base "/v2" gives the candidates "/v2/rerank" and "/v2/v1/rerank", and the second is named.
  EXPECT_EQ(hostless.Rerank(RerankOf("q", {"a"})).error.message,
            "rerank HTTP failed path=/v2/v1/rerank");
}

TEST(OpenAiCompatRerankTest, SendsBodyAndHeadersAsConfigured) {
  LoopbackPeer peer(Always(JsonAnswer(kTwoHits)));
  auto config = RerankConfig(peer.Url(), "rk-secret-key");
  // Repeats the documents under "texts" in the body, in addition to "documents".
  config.send_texts = true;
  config.model = "configured";
  ASSERT_TRUE(OpenAiCompatRerankClient(config).Rerank(RerankOf("q?", {"a", "b"}, 3)).ok());
  // No documents and a limit of 0: the body keeps an empty array but omits "top_k" and "top_n",
  // which otherwise carry the same number.
  RerankRequest named = RerankOf("q", {}, 0);
  named.model = "asked";
  ASSERT_TRUE(OpenAiCompatRerankClient(RerankConfig(peer.Url())).Rerank(named).ok());

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"documents":["a","b"],"model":"configured","query":"q?","texts":["a","b"],)"
            R"("top_k":3,"top_n":3})");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer rk-secret-key");
  EXPECT_EQ(requests[0].Header("Request-Source"), "vexa-knowledge-runtime");
  EXPECT_FALSE(requests[0].HasHeader("Accept-Encoding"));
  EXPECT_EQ(requests[1].body, R"({"documents":[],"model":"asked","query":"q"})");
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
  // The request without a key carries neither the authorization nor the source header; the one
  // with a key above has both.
  EXPECT_FALSE(requests[1].HasHeader("Request-Source"));
}

struct HitsCase {
  const char* body;
  int32_t top_n;
  std::vector<std::pair<int32_t, double>> hits;  // empty: failure
  const char* message;
};

// There are two kinds of failure. Valid JSON without a usable hit gives "rerank bad response";
// text that is not JSON, or a hit whose index or score has the wrong type, gives "rerank parse
// failed" for the whole reply.
TEST(OpenAiCompatRerankTest, ReadsHitsSortsThemAndCutsToTopN) {
  // The scores are out of order on purpose: cutting to two before sorting would return documents 0
  // and 1 instead of 2 and 4.
  const char* five =
      R"({"results":[{"index":0,"relevance_score":0.1},{"index":1,"relevance_score":0.5},)"
      R"({"index":2,"relevance_score":0.9},{"index":3,"relevance_score":0.3},)"
      R"({"index":4,"relevance_score":0.7}]})";
  // A bare array is accepted as well as "results" or "data", and a "results" that is not an array
  // gives way to "data". Within a hit "index" beats "document_index" and "relevance_score" beats
  // "score"; a missing score reads as 0. A limit of 0 or one above the number of hits keeps them
  // all. The index 4294967297 is 2^32 + 1 and would wrap to document 1, while -2 fits 32 bits and
  // is passed through.
  const HitsCase cases[] = {
      {R"({"results":[{"index":2,"relevance_score":0.9},{"index":0,"relevance_score":0.1}]})",
       0,
       {{2, 0.9}, {0, 0.1}},
       ""},
      {R"({"data":[{"document_index":1,"score":0.3}]})", 0, {{1, 0.3}}, ""},
      {R"([{"index":4,"document_index":1,"score":0.2,"relevance_score":0.7}])", 0, {{4, 0.7}}, ""},
      {R"([{"index":1,"relevanceScore":0.4},{"index":0}])", 0, {{1, 0.4}, {0, 0.0}}, ""},
      {five, 2, {{2, 0.9}, {4, 0.7}}, ""},
      {five, 0, {{2, 0.9}, {4, 0.7}, {1, 0.5}, {3, 0.3}, {0, 0.1}}, ""},
      {five, 7, {{2, 0.9}, {4, 0.7}, {1, 0.5}, {3, 0.3}, {0, 0.1}}, ""},
      // Equal scores keep the reply's order.
      {R"([{"index":3,"score":1},{"index":1,"score":1},{"index":2,"score":1}])",
       0,
       {{3, 1.0}, {1, 1.0}, {2, 1.0}},
       ""},
      // Indexes outside 32 bits read as -1 (dropped by retrieval), never wrapped.
      {R"([{"index":4294967297,"score":2},{"index":-3000000000,"score":1},{"index":-2,"score":0}])",
       0,
       {{-1, 2.0}, {-1, 1.0}, {-2, 0.0}},
       ""},
      {R"({"results":{"index":1},"data":[{"index":1,"score":1}]})", 0, {{1, 1.0}}, ""},
      {R"({"results":{"index":1}})", 0, {}, "rerank bad response"},
      {R"({"results":[]})", 0, {}, "rerank bad response"},
      {R"({"results":[1,"x",null]})", 0, {}, "rerank bad response"},
      {R"({"hits":[{"index":0,"score":1}]})", 0, {}, "rerank bad response"},
      // Neither "index" nor "document_index": skipped rather than read as 0.
      {R"({"results":[{"id":1,"score":0.9},{"doc":2,"score":0.8}]})", 0, {}, "rerank bad response"},
      {R"({"results":[{"index":"1"}]})", 0, {}, "rerank parse failed"},
      {R"({"results":[{"index":1,"score":"high"}]})", 0, {}, "rerank parse failed"},
      {R"({"results":[{"index":null}]})", 0, {}, "rerank parse failed"},
      {"not json", 0, {}, "rerank parse failed"},
      {R"({"results":[{"index":1,"score":1e400}]})", 0, {}, "rerank parse failed"},
  };
  for (const HitsCase& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " top_n=" + std::to_string(c.top_n));
    LoopbackPeer peer(Always(TextAnswer(c.body)));
    OpenAiCompatRerankClient client(RerankConfig(peer.Url()));
    const auto result = client.Rerank(RerankOf("q", {"a", "b", "c", "d", "e"}, c.top_n));
    // An empty expected list marks a failure, which works because the client reports a reply
    // without usable hits as an error and not as an empty success.
    if (c.hits.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error.message, c.message);
      EXPECT_TRUE(result.error.retryable);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error.message;
    std::vector<std::pair<int32_t, double>> got;
    for (const RerankHit& hit : result.value.hits) got.emplace_back(hit.index, hit.score);
    // Exact comparison of the scores is fine here: both sides turn the same decimal text into a
    // double, with no arithmetic in between.
    EXPECT_EQ(got, c.hits);
  }
}

TEST(OpenAiCompatRerankTest, AGzipReplyIsNotInflated) {
  PeerAnswer gzip = JsonAnswer(kTwoHits);
  gzip.gzip = true;
  LoopbackPeer peer(Always(gzip));
  const auto result =
      OpenAiCompatRerankClient(RerankConfig(peer.Url())).Rerank(RerankOf("q", {"a"}));
  // The compressed bytes reach the JSON parser as they are, so this is a parse failure even though
  // the reply inside holds two valid hits.
  EXPECT_EQ(result.error.message, "rerank parse failed");
}

}  // namespace
}  // namespace vexa::modules::knowledge
