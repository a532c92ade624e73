// The HTTP client runtime as the shared runtime uses it: base URL reading,
// schema set-up and metrics over loopback peers, and its failures.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime_test_support.h"
#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"

namespace vexa::modules::knowledge::testing {
namespace {

using nlohmann::json;
using C = KnowledgeErrorCode;

// Pins how each part of the URL is read, odd input included, since the parser returns a result and
// no error.
TEST(SidecarBaseUrl, ParsingTable) {
  struct Case {
    std::string url;
    std::string host;
    int32_t port;
    std::string base_path;
    bool tls;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8095", "127.0.0.1", 8095, "", false},
      {"https://10.0.0.5/kb/", "10.0.0.5", 443, "/kb", true},
      {"http://host", "host", 80, "", false},
      {"http://host:9000/", "host", 9000, "", false},
      {"127.0.0.1:9000", "127.0.0.1", 9000, "", false},
      {"HTTP://host:81/x", "HTTP", 0, "//host:81/x", false},
      {"http://[::1]:80/", "[", 0, "", false},
      {"http://host:abc", "host", 0, "", false},
      {"http://host/a/b//?q=1", "host", 80, "/a/b//?q=1", false},
      {"http://host/a///", "host", 80, "/a", false},
  };
  for (const Case& c : cases) {
    const HttpBaseUrl parsed = ParseSidecarBaseUrl(c.url);
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.base_path, c.base_path) << c.url;
    EXPECT_EQ(parsed.use_tls, c.tls) << c.url;
  }
}

// Builds a client from the URL and the timeout alone; the other config fields keep their defaults.
std::unique_ptr<IKnowledgeRuntime> ClientFor(const std::string& url, int32_t timeout_ms = 3000) {
  KnowledgeRuntimeConfig config;
  config.sidecar_url = url;
  config.sidecar_timeout_ms = timeout_ms;
  return CreateSidecarKnowledgeRuntime(config);
}

TEST(SidecarClient, EnsureSchemaOutcomes) {
  struct Case {
    const char* label;
    PeerReply reply;
    C code;
    const char* message;
    bool retryable;
  };
  // The body decides the outcome, not the HTTP status: 201 and 500 without a body both end as
  // "sidecar bad json". None of these is retryable, because the peer did answer.
  const Case cases[] = {
      {"ok true", PeerReply::kJsonOkTrue, C::kOk, "", false},
      {"ok false carries the message", PeerReply::kJsonOkFalse, C::kInternal, "schema broken",
       false},
      {"500 without a body", PeerReply::kError500, C::kInternal, "sidecar bad json", false},
      {"201 without a body", PeerReply::kCreated201, C::kInternal, "sidecar bad json", false},
  };
  for (const Case& c : cases) {
    // A new peer for each case means Requests() holds that case's traffic alone.
    LoopbackPeer peer(c.reply);
    const KnowledgeStatusOr<void> result = ClientFor(peer.Url("/base/"))->EnsureSchema();
    EXPECT_EQ(result.error.code, c.code) << c.label;
    EXPECT_EQ(result.error.message, c.message) << c.label;
    EXPECT_EQ(result.error.retryable, c.retryable) << c.label;
    const std::vector<ReceivedRequest> requests = peer.Requests();
    // Exactly one request also shows that the client does not retry a failed reply by itself.
    ASSERT_EQ(requests.size(), 1u) << c.label;
    // The trailing slash of "/base/" is dropped before the method path is added, so no double
    // slash appears.
    EXPECT_EQ(requests[0].target, "/base/v1/ensure_schema");
    EXPECT_EQ(requests[0].body, "{}");
  }
}

TEST(SidecarClient, UnreachableServerIsRetryableUnavailable) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  std::unique_ptr<IKnowledgeRuntime> client = ClientFor(url);
  const KnowledgeStatusOr<void> result = client->EnsureSchema();
  EXPECT_EQ(result.error.code, C::kUnavailable);
  EXPECT_EQ(result.error.message, "sidecar no response");
  EXPECT_TRUE(result.error.retryable);
  // Metrics returns plain JSON with no error field of its own, so the failure is reported as an
  // "error" member.
  EXPECT_EQ(client->Metrics(), (json{{"error", "sidecar no response"}}));
  // The version is answered even though no server can be reached.
  EXPECT_EQ(client->AbiVersion(), 1);
}

// The timeout of 999 ms is just under a second. Cutting it down to 0 whole seconds would end the
// wait before 0.8, and falling back to ClientFor's default of 3000 ms would reach the upper bound
// of 3.0.
TEST(SidecarClient, SilentServerTimesOutInWholeSeconds) {
  LoopbackPeer peer(PeerReply::kSilent);
  const auto start = std::chrono::steady_clock::now();
  const KnowledgeStatusOr<void> result = ClientFor(peer.Url(), /*timeout_ms=*/999)->EnsureSchema();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.error.message, "sidecar no response");
  EXPECT_GE(seconds, 0.8);
  EXPECT_LT(seconds, 3.0);
}

// The reply says ok but carries no value. The result must then be {} and not null, so that callers
// can look up keys in it.
TEST(SidecarClient, MetricsWithoutValueIsAnEmptyObject) {
  LoopbackPeer peer(PeerReply::kJsonOkTrue);
  EXPECT_EQ(ClientFor(peer.Url())->Metrics(), json::object());
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].path, "/v1/metrics");
  EXPECT_EQ(peer.Requests()[0].body, "{}");
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
