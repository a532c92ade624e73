// The shared transport of the HTTP model-service clients: base URL rules,
// time-outs, and how transport outcomes become errors.
#include <gtest/gtest.h>

#include "http_model_clients_test_support.h"
#include "src/model_service_http.h"

namespace vexa::modules::knowledge {
namespace {

using testing::Always;
using testing::ClosedLoopbackPort;
using testing::LoopbackPeer;
using testing::OpenAiConfig;
using testing::PeerAnswer;
using testing::PeerReply;
using testing::Text;
using testing::TextAnswer;

// One base URL with the parts it must parse into. The rules belong to the input because the same
// URL can give different parts under each set.
struct UrlCase {
  const char* url;
  ModelServiceUrlRules rules;
  const char* host;
  int32_t port;
  const char* base_path;
  bool use_tls;
};

constexpr ModelServiceUrlRules kEmbed = ModelServiceUrlRules::kEmbedding;
constexpr ModelServiceUrlRules kRerank = ModelServiceUrlRules::kRerank;

TEST(ParseHttpBaseUrlTest, ReadsHostPortPathAndSchemeByEachVariantsRules) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/v1/", kEmbed, "127.0.0.1", 8080, "/v1", false},
      {"https://10.1.2.3", kEmbed, "10.1.2.3", 443, "", true},
      {"10.1.2.3/api", kEmbed, "10.1.2.3", 80, "/api", false},
      {"10.1.2.3/api", kRerank, "10.1.2.3", 443, "/api", true},
      {"http://10.1.2.3/v1//", kRerank, "10.1.2.3", 80, "/v1", false},
      {"http://10.1.2.3/v1//", kEmbed, "10.1.2.3", 80, "/v1", false},
      {"https://10.1.2.3/v1/", kRerank, "10.1.2.3", 443, "/v1", true},
      {"http://10.1.2.3:abc/v1", kEmbed, "10.1.2.3", 80, "/v1", false},
      {"http://10.1.2.3:abc/v1", kRerank, "10.1.2.3", 80, "/v1", false},
      {"http://10.1.2.3:8080x", kEmbed, "10.1.2.3", 8080, "", false},
      {"http://10.1.2.3:8080x", kRerank, "10.1.2.3", 8080, "", false},
      {"http://10.1.2.3:", kEmbed, "10.1.2.3", 80, "", false},
      {"http://10.1.2.3:", kRerank, "10.1.2.3", 80, "", false},
      {"https://10.1.2.3:99999999999", kEmbed, "10.1.2.3", 443, "", true},
      {"https://10.1.2.3:99999999999", kRerank, "10.1.2.3", 443, "", true},
      // strtol accepts leading blanks and a sign; the range is not checked.
      {"http://h: +81/x", kEmbed, "h", 81, "/x", false},
      {"http://h:-5", kRerank, "h", -5, "", false},
      {"http://h:70000", kEmbed, "h", 70000, "", false},
      // The bare scheme: trailing "/" go first for embeddings, so "http:"
      // is a host without scheme.
      {"http://", kEmbed, "http", 80, "", false},
      {"http://", kRerank, "", 80, "", false},
      {"", kEmbed, "", 80, "", false},
      {"", kRerank, "", 443, "", true},
      // Case-sensitive scheme, no lower-casing, no user-information removal.
      {"HTTPS://Host", kEmbed, "HTTPS", 80, "//Host", false},
      {"http://user@Host:90/p", kEmbed, "user@Host", 90, "/p", false},
  };
  for (const UrlCase& c : cases) {
    // The rules are named in the trace because several URLs appear once under each set.
    SCOPED_TRACE(std::string(c.url) + (c.rules == kEmbed ? " (embedding)" : " (rerank)"));
    const HttpBaseUrl parsed = ParseHttpBaseUrl(c.url, c.rules);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.base_path, c.base_path);
    EXPECT_EQ(parsed.use_tls, c.use_tls);
  }
}

// Whole seconds are rounded up, so 1001 ms becomes 2 s and a short limit such as 1 ms does not
// turn into zero. The INT32_MAX row guards the rounding itself: adding 999 to it in 32 bits would
// overflow before the division.
TEST(ModelServiceTimeoutSecondsTest, RoundsUpAndMapsBelowOneToSixty) {
  const std::pair<int32_t, int32_t> cases[] = {
      {-5, 60},  {0, 60},   {1, 1},        {999, 1},
      {1000, 1}, {1001, 2}, {120000, 120}, {INT32_MAX, 2147484}};
  for (const auto& [ms, seconds] : cases) {
    EXPECT_EQ(ModelServiceTimeoutSeconds(ms), seconds) << ms;
  }
}

TEST(ModelServiceBodyPartTest, RedactsALongEnoughKeyBeforeTheCut) {
  const std::string key = "sk-secret-123";
  // The key sits across the 240-byte mark: redacted first, nothing of it
  // survives the cut.
  const std::string body = std::string(235, 'a') + key + "tail";
  const std::string part = ModelServiceBodyPart(body, key);
  // The part is ready to append to a status message: two bytes of separator, then at most 240
  // bytes of body.
  EXPECT_EQ(part.size(), 2u + 240u);
  EXPECT_EQ(part.find("sk-secret"), std::string::npos);
  // After 235 letters there is room for 5 more bytes, so the replacement text "[redacted]" is
  // itself cut to "[reda".
  EXPECT_EQ(part.substr(2 + 235), "[reda");
  // An empty body yields no separator either, so the message ends cleanly after the status.
  EXPECT_EQ(ModelServiceBodyPart("", key), "");
  // A key of 5 characters is left in place, since replacing such short strings could garble
  // ordinary text; one of 8 is replaced at both places where it occurs.
  EXPECT_EQ(RedactSecret("a short key", "short"), "a short key");
  EXPECT_EQ(RedactSecret("k=12345678,12345678", "12345678"), "k=[redacted],[redacted]");
}

TEST(GoogleGenAiBaseUrlTest, EmptyBaseIsTheVendorEndpointOverTls) {
  const HttpBaseUrl url = GoogleGenAiBaseUrl("");
  EXPECT_FALSE(url.host.empty());
  EXPECT_EQ(url.port, 443);
  EXPECT_EQ(url.base_path, "/v1beta");
  EXPECT_TRUE(url.use_tls);
  // A configured base replaces the default path "/v1beta" altogether and loses its trailing slash.
  EXPECT_EQ(GoogleGenAiBaseUrl("http://127.0.0.1:9/g/").base_path, "/g");
}

TEST(RerankPathCandidatesTest, ListsThePathsInOrderWithoutRepeats) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(RerankPathCandidates("", ""), (Paths{"/rerank", "/v1/rerank"}));
  // A base that already ends in "/v1" also gets the bare "/rerank" as a last try; "/api" below
  // does not. With an empty base the bare path is already first in the list.
  EXPECT_EQ(RerankPathCandidates("/v1", ""), (Paths{"/v1/rerank", "/v1/v1/rerank", "/rerank"}));
  EXPECT_EQ(RerankPathCandidates("/api", ""), (Paths{"/api/rerank", "/api/v1/rerank"}));
  // A configured path replaces the whole list with one entry, and a missing leading slash is
  // added.
  EXPECT_EQ(RerankPathCandidates("/api", "rerank"), (Paths{"/api/rerank"}));
  EXPECT_EQ(RerankPathCandidates("", "/x/score"), (Paths{"/x/score"}));
}

// Transport outcomes as the OpenAI-compatible embedding client reports them.
struct OutcomeCase {
  const char* name;
  PeerAnswer answer;
  std::string message;
  bool retryable;
};

TEST(ModelServiceOutcomeTest, StatusesAndBodiesMapToMessagesAndRetryableFlags) {
  // The 1000-byte body is longer than the 240 bytes that may enter an error message, so the
  // expected text is cut.
  PeerAnswer big = TextAnswer(std::string(1000, 'x'), 503);
  PeerAnswer empty400 = TextAnswer("", 400);
  empty400.content_type.clear();
  PeerAnswer closing;
  closing.close = true;
  // The JSON inside would be a valid reply if inflated, so the failure can come from nothing but
  // the compression.
  PeerAnswer gzip = TextAnswer(R"({"data":[{"embedding":[1]}]})");
  gzip.gzip = true;
  // Statuses 500 and 503 and a dropped connection are retryable; 400, 404 and an unreadable body
  // are not, as the same request would probably end the same way. The number 1e400 lies beyond the
  // double range (about 1.8e308) and makes the parser reject the whole reply.
  const OutcomeCase cases[] = {
      {"503 long body", big, "embed http 503: " + std::string(240, 'x'), true},
      {"400 empty body", empty400, "embed http 400", false},
      {"404 short body", TextAnswer("no such", 404), "embed http 404: no such", false},
      {"500 json body", TextAnswer("{}", 500), "embed http 500: {}", true},
      {"connection dropped after headers", closing, "embed http no response", true},
      {"gzip reply is not inflated", gzip, "embed response not json", false},
      {"number out of double range", TextAnswer(R"({"data":[{"embedding":[1e400]}]})"),
       "embed response not json", false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(Always(c.answer));
    OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
    const auto result = client.Embed(Text("hello"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kUnavailable);
    EXPECT_EQ(result.error.message, c.message);
    EXPECT_EQ(result.error.retryable, c.retryable);
    // One request even for retryable errors: the client sets the flag and leaves repeating to its
    // caller.
    EXPECT_EQ(peer.RequestCount(), 1u);
  }
}

TEST(ModelServiceOutcomeTest, ClosedPortsAndImpossiblePortsGiveNoResponse) {
  // URL parsing accepts 0 and 70000 because it does not check the range, so these ports have to
  // fail while connecting, with the same message as a closed port.
  for (int port : {ClosedLoopbackPort(), 0, 70000}) {
    SCOPED_TRACE(port);
    OpenAiCompatEmbeddingClient client(OpenAiConfig("http://127.0.0.1:" + std::to_string(port)));
    const auto result = client.Embed(Text("hello"));
    EXPECT_EQ(result.error.message, "embed http no response");
    EXPECT_TRUE(result.error.retryable);
  }
}

TEST(ModelServiceOutcomeTest, ASilentPeerEndsWithTheReadTimeOut) {
  LoopbackPeer peer(PeerReply::kSilent);
  OpenAiCompatEmbeddingClient client(OpenAiConfig(peer.Url()));
  // A steady clock is used because changes to the system time must not affect the measured wait.
  const auto start = std::chrono::steady_clock::now();
  const auto result = client.Embed(Text("hello"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.error.message, "embed http no response");
  EXPECT_TRUE(result.error.retryable);
  // The lower bound proves the client waited for an answer instead of failing at once; the upper
  // one is wide to allow for slow machines.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vexa::modules::knowledge
