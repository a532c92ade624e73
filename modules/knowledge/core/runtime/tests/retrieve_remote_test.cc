// Remote sources (R3) and the cloud proxy of the in-process runtime's
// retrieval, against real loopback servers: what the far side receives,
// how its evidence is fused in, and the checks on a source's endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "loopback_peer.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/http/remote_sidecar.h"

namespace vexa::modules::knowledge::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

std::string LoopbackUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

RetrieveResponse RemoteAnswer() {
  RetrieveResponse answer;
  answer.strategy_applied = "R1";
  Evidence first;
  first.chunk_id = "rc1";
  first.document_id = "rdoc1";
  first.text = "remote replication text";
  first.score = 0.9;
  first.cite = "ab12cd34#ef56gh";
  Evidence second = first;
  second.chunk_id = "rc2";
  second.cite = "remote:kept";
  Evidence third = first;
  third.chunk_id = "rc3";
  third.cite = "";
  answer.evidence = {first, second, third};
  return answer;
}

class RetrieveRemoteTest : public ::testing::Test {
 protected:
  // Also called again inside a test for a fresh runtime on a fresh folder.
  void SetUp() override {
    fixture_.reset();
    folder_ = std::make_unique<ScratchFolder>();
    fixture_ = std::make_unique<RuntimeFixture>(ConfigFor(folder_->path()));
    base_ = fixture_->CreateBase(owner_, "kb", "private", "kb_local");
    fixture_->SeedDocument(base_, "doc_local", {"local replication notes"});
    remote_.retrieve_response = RemoteAnswer();
  }

  void AddSource(const std::string& id, const std::string& connector,
                 const std::string& mode = "REMOTE") {
    KnowledgeSource source;
    source.id = id;
    source.knowledge_base_id = base_.id;
    source.tenant_id = owner_.tenant_id;
    source.name = id;
    source.mode = mode;
    source.connector_json = connector;
    ASSERT_TRUE(fixture_->seed().UpsertSource(source).ok());
  }

  RetrieveResponse Retrieve(const std::string& strategy = "R3") {
    RetrieveRequest request;
    request.principal = owner_;
    request.query = "replication";
    request.strategy = strategy;
    request.top_k = 6;
    request.max_chars_per_hit = 700;
    request.min_score = 0.0;
    KnowledgeStatusOr<RetrieveResponse> answer = fixture_->runtime().Retrieve(request);
    EXPECT_TRUE(answer.ok()) << answer.error.message;
    return answer.value;
  }

  static std::vector<std::string> Cites(const RetrieveResponse& r) {
    std::vector<std::string> cites;
    for (const Evidence& e : r.evidence) cites.push_back(e.cite);
    return cites;
  }

  std::unique_ptr<ScratchFolder> folder_;
  std::unique_ptr<RuntimeFixture> fixture_;
  Principal owner_ = MakePrincipal("t_a", "alice", {"r"});
  KnowledgeBase base_;
  FakeRuntime remote_;
};

TEST_F(RetrieveRemoteTest, LiveSourceIsAskedForR1AndItsEvidenceFusedIn) {
  RouteServer server(&remote_);
  AddSource("src_remote", R"({"endpoint":")" + LoopbackUrl(server.port()) +
                              R"(","knowledge_base_ids":["rkb",7,"rkb2"]})");
  const RetrieveResponse r = Retrieve();
  EXPECT_EQ(r.strategy_applied, "R3");
  EXPECT_THAT(r.trace.stages, Contains("remote:src_remote"));
  EXPECT_THAT(Cites(r), Contains("remote:ab12cd34#ef56gh"));
  EXPECT_THAT(Cites(r), Contains("remote:kept"));
  EXPECT_THAT(Cites(r), Contains("remote:"));
  EXPECT_EQ(fixture_->Counter("kr_remote_ok"), 1);
  EXPECT_EQ(fixture_->Counter("kr_remote_fail"), 0);
  EXPECT_EQ(r.trace.returned, static_cast<int32_t>(r.evidence.size()));
  EXPECT_NE(r.context_text.find("[remote:ab12cd34#ef56gh]"), std::string::npos);

  const RetrieveRequest& seen = remote_.retrieve;
  EXPECT_EQ(seen.strategy, "R1");
  EXPECT_FALSE(seen.include_trace);
  EXPECT_EQ(seen.query, "replication");
  EXPECT_EQ(seen.top_k, 6);
  EXPECT_EQ(seen.max_chars_per_hit, 700);
  EXPECT_EQ(seen.principal.user_id, "alice");
  EXPECT_THAT(seen.knowledge_base_ids, ElementsAre("rkb", "rkb2"));
}

TEST_F(RetrieveRemoteTest, SourcesAreAskedInOrderAndOnlyForR3) {
  RouteServer server(&remote_);
  AddSource("src_a", R"({"endpoint":")" + LoopbackUrl(server.port()) + R"("})");
  AddSource("src_b",
            R"({"endpoint":"http://127.0.0.1:)" + std::to_string(ClosedLoopbackPort()) + R"("})");
  const RetrieveResponse r = Retrieve();
  EXPECT_THAT(r.trace.stages, Contains("remote:src_a"));
  EXPECT_THAT(r.degraded_reasons, Contains("remote_unavailable:src_b"));
  EXPECT_EQ(fixture_->Counter("kr_remote_ok"), 1);
  EXPECT_EQ(fixture_->Counter("kr_remote_fail"), 1);

  const int calls = remote_.calls.load();
  const RetrieveResponse r2 = Retrieve("R2");
  EXPECT_EQ(r2.strategy_applied, "R2");
  EXPECT_EQ(remote_.calls.load(), calls);
}

struct ConnectorCase {
  const char* name;
  std::string connector;
  std::string reason;  // "" for none
};

TEST_F(RetrieveRemoteTest, ConnectorsThatCannotBeUsed) {
  LoopbackPeer html([](const ReceivedRequest&) {
    PeerAnswer answer;
    answer.status = 502;
    answer.body = "<html>bad gateway</html>";
    answer.content_type = "text/html";
    return answer;
  });
  LoopbackPeer live(PeerReply::kJsonOkTrue);
  const std::string dead = std::to_string(ClosedLoopbackPort());
  const std::string live_port = std::to_string(live.port());
  const ConnectorCase cases[] = {
      {"empty text", "", "remote_bad_connector:s"},
      {"not json", "endpoint=x", "remote_bad_connector:s"},
      {"array", "[1]", "remote_bad_connector:s"},
      {"empty object", "{}", ""},
      {"empty endpoint", R"({"endpoint":""})", ""},
      {"endpoint not a string", R"({"endpoint":5})", "remote_bad_connector:s"},
      {"timeout not an integer",
       R"({"endpoint":"http://127.0.0.1:)" + dead + R"(","timeout_ms":"100"})",
       "remote_bad_connector:s"},
      {"timeout beyond int32",
       R"({"endpoint":"http://127.0.0.1:)" + dead + R"(","timeout_ms":4294967296})",
       "remote_bad_connector:s"},
      {"dead port", R"({"endpoint":"http://127.0.0.1:)" + dead + R"("})", "remote_unavailable:s"},
      {"html peer", R"({"endpoint":")" + html.Url() + R"("})", "remote_unavailable:s"},
      {"unspecified address", R"({"endpoint":"http://0.0.0.0:)" + live_port + R"("})",
       "remote_bad_connector:s"},
      {"metadata as a number", R"({"endpoint":"http://2852039166/"})", "remote_bad_connector:s"},
      {"query in the path", R"({"endpoint":"http://127.0.0.1:)" + live_port + R"(/x?y="})",
       "remote_bad_connector:s"},
      {"fragment in the path", R"({"endpoint":"http://127.0.0.1:)" + live_port + R"(/x#"})",
       "remote_bad_connector:s"},
      {"space in the path", R"({"endpoint":"http://127.0.0.1:)" + live_port + R"(/a b"})",
       "remote_bad_connector:s"},
  };
  for (const ConnectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    AddSource("s", c.connector);
    const RetrieveResponse r = Retrieve();
    EXPECT_EQ(r.strategy_applied, "R3");
    std::vector<std::string> remote_reasons;
    for (const std::string& reason : r.degraded_reasons) {
      if (reason.rfind("remote_", 0) == 0) remote_reasons.push_back(reason);
    }
    if (c.reason.empty()) {
      EXPECT_TRUE(remote_reasons.empty());
    } else {
      EXPECT_THAT(remote_reasons, ElementsAre(c.reason));
    }
    EXPECT_EQ(fixture_->Counter("kr_remote_fail"), c.reason == "remote_unavailable:s" ? 1 : 0);
    EXPECT_FALSE(r.evidence.empty());  // the local evidence stays
  }
  EXPECT_EQ(live.RequestCount(), 0u);
}

TEST_F(RetrieveRemoteTest, LocalhostByNameIsAllowed) {
  RouteServer server(&remote_);
  AddSource("s", R"({"endpoint":"http://localhost:)" + std::to_string(server.port()) + R"("})");
  const RetrieveResponse r = Retrieve();
  EXPECT_THAT(r.trace.stages, Contains("remote:s"));
}

TEST(RemoteAddressClassTest, Table) {
  struct Case {
    const char* address;
    RemoteAddressClass expected;
  };
  const Case cases[] = {
      {"127.0.0.1", RemoteAddressClass::kOrdinary},
      {"10.1.2.3", RemoteAddressClass::kOrdinary},
      {"192.168.0.9", RemoteAddressClass::kOrdinary},
      {"::1", RemoteAddressClass::kOrdinary},
      {"2001:db8::1", RemoteAddressClass::kOrdinary},
      {"0.0.0.0", RemoteAddressClass::kUnspecified},
      {"0.1.2.3", RemoteAddressClass::kUnspecified},
      {"::", RemoteAddressClass::kUnspecified},
      {"169.254.169.254", RemoteAddressClass::kLinkLocal},
      {"fe80::1", RemoteAddressClass::kLinkLocal},
      {"febf::1", RemoteAddressClass::kLinkLocal},
      {"fec0::1", RemoteAddressClass::kOrdinary},
      {"224.0.0.1", RemoteAddressClass::kMulticast},
      {"239.255.255.255", RemoteAddressClass::kMulticast},
      {"ff02::1", RemoteAddressClass::kMulticast},
      {"255.255.255.255", RemoteAddressClass::kBroadcast},
      {"::ffff:169.254.169.254", RemoteAddressClass::kLinkLocal},
      {"::ffff:0.0.0.0", RemoteAddressClass::kUnspecified},
      {"::ffff:127.0.0.1", RemoteAddressClass::kOrdinary},
      {"not an address", RemoteAddressClass::kUnspecified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyRemoteAddress(c.address), c.expected) << c.address;
  }
}

// A server that sends its reply a few bytes at a time, slowly.
class TricklingServer {
 public:
  TricklingServer() {
    server_.Post(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/json", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return sink.write(" ", 1);
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TricklingServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(RetrieveRemoteTest, TricklingAndFloodingPeersAreCutOff) {
  {
    TricklingServer trickle;
    AddSource("s", R"({"endpoint":")" + LoopbackUrl(trickle.port()) + R"(","timeout_ms":1000})");
    const auto start = std::chrono::steady_clock::now();
    const RetrieveResponse r = Retrieve();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(r.degraded_reasons, Contains("remote_unavailable:s"));
    // The peer never ends its reply: only the whole-call bound stops it.
    EXPECT_LT(took, std::chrono::seconds(6));
  }
  SetUp();
  {
    const std::string pad(size_t{17} * 1024 * 1024, 'x');
    const std::string body = R"({"ok":true,"value":{"evidence":[],"pad":")" + pad + R"("}})";
    LoopbackPeer flood([&body](const ReceivedRequest&) {
      PeerAnswer answer;
      answer.body = body;
      return answer;
    });
    AddSource("s", R"({"endpoint":")" + flood.Url() + R"("})");
    const RetrieveResponse r = Retrieve();
    EXPECT_THAT(r.degraded_reasons, Contains("remote_unavailable:s"));
  }
}

class CloudProxyTest : public RetrieveRemoteTest {
 protected:
  void Configure(const std::string& url, int32_t timeout_ms = 3000) {
    KnowledgeRuntimeConfig config = ConfigFor(folder_->path());
    config.cloud_proxy_enabled = true;
    config.cloud_proxy_url = url;
    config.cloud_proxy_timeout_ms = timeout_ms;
    config.cloud_proxy_knowledge_base_ids = {"cloud_kb"};
    fixture_.reset();
    fixture_ = std::make_unique<RuntimeFixture>(config);
  }
};

TEST_F(CloudProxyTest, RunsForEveryStrategyButR0) {
  RouteServer server(&remote_);
  Configure(LoopbackUrl(server.port()));
  const RetrieveResponse r0 = Retrieve("R0");
  EXPECT_THAT(r0.trace.stages, Not(Contains("cloud_proxy")));
  EXPECT_EQ(remote_.calls.load(), 0);

  for (const char* strategy : {"R1", "R2", "R3", "foo"}) {
    SCOPED_TRACE(strategy);
    const RetrieveResponse r = Retrieve(strategy);
    EXPECT_THAT(r.trace.stages, Contains("cloud_proxy"));
    EXPECT_THAT(Cites(r), Contains("cloud:ab12cd34#ef56gh"));
    EXPECT_THAT(Cites(r), Contains("cloud:remote:kept"));
    EXPECT_EQ(remote_.retrieve.strategy, "R1");
    EXPECT_FALSE(remote_.retrieve.include_trace);
    EXPECT_THAT(remote_.retrieve.knowledge_base_ids, ElementsAre("cloud_kb"));
  }
  EXPECT_EQ(fixture_->Counter("kr_cloud_proxy_ok"), 4);
}

TEST_F(CloudProxyTest, UnreachableServerDegradesTheAnswerOnly) {
  Configure(LoopbackUrl(ClosedLoopbackPort()));
  const RetrieveResponse r = Retrieve("R1");
  EXPECT_THAT(r.degraded_reasons, Contains("cloud_proxy_unavailable"));
  EXPECT_FALSE(r.evidence.empty());
  EXPECT_EQ(fixture_->Counter("kr_cloud_proxy_fail"), 1);
}

TEST_F(CloudProxyTest, TimeoutZeroMeansEightSeconds) {
  // A server that answers after 1.5 s: a 1 s step time-out would give up.
  LoopbackPeer slow([](const ReceivedRequest&) {
    PeerAnswer answer;
    answer.delay_ms = 1500;
    answer.body = R"({"ok":true,"value":{"evidence":[{"chunk_id":"c","cite":"x","text":"t"}]}})";
    return answer;
  });
  Configure(slow.Url(), 0);
  const RetrieveResponse r = Retrieve("R1");
  EXPECT_THAT(r.trace.stages, Contains("cloud_proxy"));
  EXPECT_THAT(Cites(r), Contains("cloud:x"));
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
