// GoogleGenAiEmbeddingClient against loopback peers: paths and key, bodies,
// replies, the proxy with its direct retry, and batches redone text by text.
#include <gtest/gtest.h>

#include "http_model_clients_test_support.h"

namespace vexa::modules::knowledge {
namespace {

using json = nlohmann::json;
using testing::Always;
using testing::ClosedLoopbackPort;
using testing::GoogleConfig;
using testing::JsonAnswer;
using testing::LoopbackPeer;
using testing::PeerScript;
using testing::ReceivedRequest;
using testing::Text;
using testing::TextAnswer;
using testing::Texts;

// The doubled braces matter: nlohmann reads a list of name and value pairs as an object, so this
// is {"embedding":{"values":[1,2,3]}}. With one pair of braces fewer, a pair would become a plain
// array.
const json kSingle = {{"embedding", {{"values", {1, 2, 3}}}}};

// Single requests get [10 + first letter's position]; batches get `batch`.
PeerScript SinglesAndBatch(testing::PeerAnswer batch) {
  // The answer is captured by copy, so the script stays valid after SinglesAndBatch returns.
  return [batch](const ReceivedRequest& request) {
    if (request.path.find(":batchEmbedContents") != std::string::npos) return batch;
    const json body = json::parse(request.body);
    const std::string text = body["content"]["parts"][0]["text"];
    // "a" gives 10 and "c" gives 12. The batch replies in these tests use small numbers such as 1
    // to 3, so the value of a vector tells which route produced it.
    return JsonAnswer({{"embedding", {{"values", {text[0] - 'a' + 10}}}}});
  };
}

// Asks for a port on each call, so a test that needs the same address twice has to keep the
// string.
std::string ClosedUrl() { return "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()); }

TEST(GoogleGenAiEmbeddingTest, SendsKeyUnchangedInQueryAndHeaderUnderTheBareModel) {
  LoopbackPeer peer(Always(JsonAnswer(kSingle)));
  auto config = GoogleConfig(peer.Url("/v1beta/"), "a+b,c;d/=key");
  // The configured name carries the "models/" prefix and the base URL ends in a slash. The result
  // must report the bare name, and the target must hold neither a second prefix nor a double
  // slash.
  config.model = "models/gemini-embedding-001";
  GoogleGenAiEmbeddingClient client(config);
  const auto result = client.Embed(Text("hello"));
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.model, "gemini-embedding-001");
  EXPECT_EQ(result.value.vector, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(result.value.dims, 3);
  EXPECT_STREQ(client.BackendName(), "google_genai");

  // at() throws when no request arrived, which fails the test instead of reading past the end.
  const ReceivedRequest request = peer.Requests().at(0);
  // The key is compared byte for byte: "+" must not turn into "%2B", nor may "," ";" "/" or "=" be
  // escaped.
  EXPECT_EQ(request.target, "/v1beta/models/gemini-embedding-001:embedContent?key=a+b,c;d/=key");
  EXPECT_EQ(request.Header("x-goog-api-key"), "a+b,c;d/=key");
  EXPECT_FALSE(request.HasHeader("Authorization"));
  EXPECT_FALSE(request.HasHeader("Accept-Encoding"));
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.body, R"({"content":{"parts":[{"text":"hello"}]}})");
}

TEST(GoogleGenAiEmbeddingTest, OutputDimensionalityGoesIntoSingleAndBatchBodies) {
  // The two elements differ in shape on purpose: the first holds "values" directly, the second
  // wraps it in an "embedding" object. Both must be read.
  const json batch_reply = {
      {"embeddings", {{{"values", {1}}}, {{"embedding", {{"values", {2}}}}}}}};
  LoopbackPeer peer(SinglesAndBatch(JsonAnswer(batch_reply)));
  auto config = GoogleConfig(peer.Url());
  config.output_dimensionality = 768;
  GoogleGenAiEmbeddingClient client(config);
  // The model named in the request wins over the configured one, and its prefix is not doubled in
  // the path.
  ASSERT_TRUE(client.Embed(Text("a", "models/asked")).ok());
  const auto batch = client.EmbedBatch(Texts({"a", "b"}));
  ASSERT_TRUE(batch.ok()) << batch.error.message;
  // Values 1 and 2 come from the batch reply. Had the client fallen back to single requests, they
  // would be 10 and 11, and the peer would have counted more than two requests.
  EXPECT_EQ(batch.value[0].vector, std::vector<float>{1});
  EXPECT_EQ(batch.value[1].vector, std::vector<float>{2});
  EXPECT_EQ(batch.value[1].model, "gemini-embedding-001");

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/models/asked:embedContent");
  EXPECT_EQ(requests[0].body, R"({"content":{"parts":[{"text":"a"}]},"outputDimensionality":768})");
  EXPECT_EQ(requests[1].path, "/models/gemini-embedding-001:batchEmbedContents");
  // The text is compared exactly, so member order counts: content, model, outputDimensionality is
  // the alphabetical order in which a default nlohmann object is dumped. Each batch element
  // repeats the model with its prefix and the dimensionality.
  EXPECT_EQ(
      requests[1].body,
      R"({"requests":[{"content":{"parts":[{"text":"a"}]},"model":"models/gemini-embedding-001",)"
      R"("outputDimensionality":768},{"content":{"parts":[{"text":"b"}]},)"
      R"("model":"models/gemini-embedding-001","outputDimensionality":768}]})");
}

// One reply and what Embed must make of it. An empty vector selects the failure checks; in rows
// with a vector, message and retryable are not looked at.
struct ReplyCase {
  const char* body;
  int status;
  std::vector<float> vector;  // empty: failure
  const char* message;
  bool retryable;
};

TEST(GoogleGenAiEmbeddingTest, ReadsSingleRepliesOrNamesWhatIsWrong) {
  // Elements that are not numbers are dropped, so [0.5,"x",2] gives {0.5, 2}, while ["x"] leaves
  // nothing and is "vector empty" rather than "missing values". A "values" that is not an array
  // counts as missing, but the first entry of "embeddings" is tried before giving up. A "model" in
  // the reply does not replace the requested one. Of the two HTTP failures only 503 is retryable,
  // and an empty body leaves out the colon and text.
  const ReplyCase cases[] = {
      {R"({"embedding":{"values":[1,2,3]}})", 200, {1, 2, 3}, "", false},
      {R"({"embeddings":[{"values":[1,2,3]}]})", 200, {1, 2, 3}, "", false},
      {R"({"embedding":{"values":[0.5,"x",2]},"model":"other"})", 200, {0.5f, 2}, "", false},
      {R"({"embedding":{"values":5},"embeddings":[{"values":[4]}]})", 200, {4}, "", false},
      {R"({"embedding":{"values":5}})", 200, {}, "embed response missing values", false},
      {R"({"embedding":{"values":{"a":1}}})", 200, {}, "embed response missing values", false},
      {R"({"embeddings":[]})", 200, {}, "embed response missing values", false},
      {"[1,2]", 200, {}, "embed response missing values", false},
      {R"({"embedding":{"values":["x"]}})", 200, {}, "embed vector empty", false},
      {"<html>", 200, {}, "embed response not json", false},
      {"quota exceeded", 429, {}, "embed http 429: quota exceeded", false},
      {"", 503, {}, "embed http 503", true},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackPeer peer(Always(TextAnswer(c.body, c.status)));
    GoogleGenAiEmbeddingClient client(GoogleConfig(peer.Url()));
    const auto result = client.Embed(Text("hello"));
    if (c.vector.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it are not run.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
      EXPECT_EQ(result.error.message, c.message);
      EXPECT_EQ(result.error.retryable, c.retryable);
    } else {
      ASSERT_TRUE(result.ok()) << result.error.message;
      EXPECT_EQ(result.value.vector, c.vector);
      EXPECT_EQ(result.value.model, "gemini-embedding-001");
    }
  }
}

TEST(GoogleGenAiEmbeddingTest, ADeadProxyFallsBackToTheDirectRoute) {
  // The 404 is what a batch would get if it reached the service; the final count shows that none
  // does.
  LoopbackPeer service(SinglesAndBatch(TextAnswer("batch not here", 404)));
  auto config = GoogleConfig(service.Url());
  config.proxy_host = "127.0.0.1";
  config.proxy_port = ClosedLoopbackPort();
  GoogleGenAiEmbeddingClient client(config);
  const auto one = client.Embed(Text("a"));
  ASSERT_TRUE(one.ok()) << one.error.message;
  // The attempt through the closed proxy port never reaches the service, so only the direct retry
  // is counted.
  EXPECT_EQ(service.RequestCount(), 1u);

  // The batch goes through the dead proxy once, then text by text with the
  // same retry.
  const auto batch = client.EmbedBatch(Texts({"a", "b", "c"}));
  ASSERT_TRUE(batch.ok()) << batch.error.message;
  EXPECT_EQ(batch.value[2].vector, std::vector<float>{12});
  // One request from the first Embed plus three single ones. The batch call itself is not retried
  // directly, or the count would be 5.
  EXPECT_EQ(service.RequestCount(), 4u);
}

TEST(GoogleGenAiEmbeddingTest, AProxyReceivesTheAbsoluteFormRequest) {
  LoopbackPeer proxy(Always(JsonAnswer(kSingle)));
  // Nothing listens at the service address, so a successful result can only have come from the
  // proxy peer. The string is kept because the expected target below needs the same port.
  const std::string service = ClosedUrl();
  auto config = GoogleConfig(service + "/v1beta");
  config.proxy_host = "127.0.0.1";
  config.proxy_port = proxy.port();
  const auto result = GoogleGenAiEmbeddingClient(config).Embed(Text("a"));
  ASSERT_TRUE(result.ok()) << result.error.message;
  const ReceivedRequest request = proxy.Requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // A client talking to a plain HTTP proxy sends the whole URL in the request line, not just the
  // path, so that the proxy knows where to forward it.
  EXPECT_EQ(request.target,
            service + "/v1beta/models/gemini-embedding-001:embedContent?key=google-key-0123");
}

TEST(GoogleGenAiEmbeddingTest, NoResponseNamesTheHostAndTheProxyHint) {
  auto config = GoogleConfig(ClosedUrl());
  const auto plain = GoogleGenAiEmbeddingClient(config).Embed(Text("a"));
  // With no proxy configured the message suggests settings to try; once a proxy host is set, "via
  // proxy" and its name take the place of that hint.
  EXPECT_EQ(plain.error.message,
            "embed http no response host=127.0.0.1 (try embedding_proxy_host / HTTPS_PROXY / "
            "proxy_host)");
  EXPECT_TRUE(plain.error.retryable);
  // A proxy host with port 0 is not used, yet named.
  config.proxy_host = "proxy.invalid";
  config.proxy_port = 0;
  const auto unused = GoogleGenAiEmbeddingClient(config).Embed(Text("a"));
  EXPECT_EQ(unused.error.message, "embed http no response host=127.0.0.1 via proxy proxy.invalid");
  // Through a dead proxy and then directly to a closed port.
  config.proxy_host = "127.0.0.1";
  config.proxy_port = ClosedLoopbackPort();
  const auto both = GoogleGenAiEmbeddingClient(config).Embed(Text("a"));
  // The wording is the same whether the proxy was tried or skipped, so the message alone does not
  // show that a direct attempt followed.
  EXPECT_EQ(both.error.message, "embed http no response host=127.0.0.1 via proxy 127.0.0.1");
}

// Three texts are sent and the batch answer is unusable each time: too few vectors, one without
// numbers, one without "values", broken JSON, and a 503.
TEST(GoogleGenAiEmbeddingTest, BatchesThatDoNotFitAreRedoneTextByText) {
  const json two = {{"embeddings", {{{"values", {1}}}, {{"values", {2}}}}}};
  const json no_numbers = {
      {"embeddings", {{{"values", {1}}}, {{"values", {"x"}}}, {{"values", {3}}}}}};
  const json no_values = {
      {"embeddings", {{{"values", {1}}}, {{"vector", {2}}}, {{"values", {3}}}}}};
  const testing::PeerAnswer answers[] = {JsonAnswer(two), JsonAnswer(no_numbers),
                                         JsonAnswer(no_values), TextAnswer("{", 200),
                                         TextAnswer("down", 503)};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body);
    LoopbackPeer peer(SinglesAndBatch(answer));
    GoogleGenAiEmbeddingClient client(GoogleConfig(peer.Url()));
    const auto result = client.EmbedBatch(Texts({"a", "b", "c"}));
    ASSERT_TRUE(result.ok()) << result.error.message;
    ASSERT_EQ(result.value.size(), 3u);
    // 10 rather than 1: vectors that were readable in the batch are thrown away too, and every
    // text is asked for again.
    EXPECT_EQ(result.value[0].vector, std::vector<float>{10});
    EXPECT_EQ(result.value[2].vector, std::vector<float>{12});
    // One batch request and three single ones, so even the 503 is not followed by a second batch
    // attempt.
    EXPECT_EQ(peer.RequestCount(), 4u);
  }
}

TEST(GoogleGenAiEmbeddingTest, EmptyKeyAndTextRules) {
  LoopbackPeer peer(Always(JsonAnswer(kSingle)));
  GoogleGenAiEmbeddingClient keyless(GoogleConfig(peer.Url(), ""));
  // An empty batch succeeds before the key is looked at.
  EXPECT_TRUE(keyless.EmbedBatch({}).ok());
  // The first element spells out its type so that the loop's list has one to deduce; the bare
  // brace lists after it have none. The last case, {"a", ""}, shows that a batch reports the
  // missing key before the empty text.
  for (const auto& texts : {std::vector<std::string>{"a"}, {"a", "b"}, {"a", ""}}) {
    const auto result = keyless.EmbedBatch(Texts(texts));
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
    EXPECT_EQ(result.error.message, "google_genai api_key empty");
    EXPECT_TRUE(result.error.retryable);
  }
  // For a single text the order is the other way round: the empty text is reported although the
  // key is empty as well.
  EXPECT_EQ(keyless.Embed(Text("")).error.message, "embed text empty");
  GoogleGenAiEmbeddingClient keyed(GoogleConfig(peer.Url()));
  // One empty text refuses the whole batch; "a" is not embedded on its own.
  const auto empty_text = keyed.EmbedBatch(Texts({"a", ""}));
  EXPECT_EQ(empty_text.error.code, KnowledgeErrorCode::kInvalidArgument);
  EXPECT_EQ(empty_text.error.message, "embed text empty");
  GoogleGenAiEmbeddingClient hostless(GoogleConfig("https:///v1beta"));
  EXPECT_EQ(hostless.Embed(Text("a")).error.message, "google_genai base_url invalid");
  EXPECT_EQ(hostless.EmbedBatch(Texts({"a", "b"})).error.message, "google_genai base_url invalid");
  // The keyless and keyed clients both point at this peer, so zero requests shows that their
  // checks run before anything is sent.
  EXPECT_EQ(peer.RequestCount(), 0u);
}

}  // namespace
}  // namespace vexa::modules::knowledge
