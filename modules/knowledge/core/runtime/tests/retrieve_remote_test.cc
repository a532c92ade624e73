// Remote sources (R3) and the cloud proxy of the in-process runtime's
// retrieval, against real loopback servers: what the far side receives,
// how its evidence is fused in, and the checks on a source's endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "loopback_peer.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/http/remote_sidecar.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"

namespace vexa::modules::knowledge::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Runs a runtime and its far side on one machine and compares what each of them saw. The fixture
// seeds one local document, AddSource stores a source's connector text, and Retrieve runs a fixed
// query whose stages, degraded reasons, cites and counters are then checked. The far side is a
// server over the fake runtime remote_, a peer with a canned reply, or one of the two misbehaving
// servers defined here. CloudProxyTest reuses all this, but swaps the runtime for one with the
// proxy switched on. Two further tests check address classes and endpoints by table, without a
// server.
std::string LoopbackUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The remote servers of these tests run on this machine's loopback, which a
// remote source may reach only when the configuration allows it.
KnowledgeRuntimeConfig RemoteTestConfig(const std::filesystem::path& data_dir) {
  KnowledgeRuntimeConfig config = ConfigFor(data_dir);
  config.remote_sources_allow_loopback = true;
  return config;
}

// The three cites cover the ways a remote cite is relabelled. "ab12cd34#ef56gh" comes back as
// "remote:ab12cd34#ef56gh", "remote:kept" already has the prefix and stays as it is, and the empty
// cite becomes "remote:".
RetrieveResponse RemoteAnswer() {
  RetrieveResponse answer;
  answer.strategy_applied = "R1";
  Evidence first;
  first.chunk_id = "rc1";
  first.document_id = "rdoc1";
  first.text = "remote replication text";
  first.score = 0.9;
  first.cite = "ab12cd34#ef56gh";
  // Copying the first hit leaves document, text and score equal, so the hits differ only in chunk
  // id and cite and fusion must keep them apart by those.
  Evidence second = first;
  second.chunk_id = "rc2";
  second.cite = "remote:kept";
  Evidence third = first;
  third.chunk_id = "rc3";
  third.cite = "";
  answer.evidence = {first, second, third};
  return answer;
}

// Each test starts with one private base of alice's that holds a single local document matching
// the fixed query. Tests that expect a remote to fail rely on it: the answer must still carry this
// local evidence.
class RetrieveRemoteTest : public ::testing::Test {
 protected:
  // Also called again inside a test for a fresh runtime on a fresh folder.
  void SetUp() override {
    // The old runtime has to go first, because the next line drops the folder it works in.
    fixture_.reset();
    folder_ = std::make_unique<ScratchFolder>();
    fixture_ = std::make_unique<RuntimeFixture>(RemoteTestConfig(folder_->path()));
    base_ = fixture_->CreateBase(owner_, "kb", "private", "kb_local");
    fixture_->SeedDocument(base_, "doc_local", {"local replication notes"});
    // Only the canned answer is set again here. The fake's call count and last recorded request
    // carry over when a test calls SetUp a second time.
    remote_.retrieve_response = RemoteAnswer();
  }

  // Stores the source through the fixture's seed, with the connector text exactly as given. That
  // lets a test plant malformed JSON or a refused address and see how retrieval itself copes with
  // it.
  void AddSource(const std::string& id, const std::string& connector,
                 const std::string& mode = "REMOTE") {
    KnowledgeSource source;
    source.id = id;
    source.knowledge_base_id = base_.id;
    source.tenant_id = owner_.tenant_id;
    source.name = id;
    source.mode = mode;
    source.connector_json = connector;
    // A failed ASSERT leaves only this helper, so the calling test would run on without its
    // source.
    ASSERT_TRUE(fixture_->seed().UpsertSource(source).ok());
  }

  // Sends a fixed query as alice and names no base. The values 6 and 700 are checked again on the
  // far side, to show that the caller's limits are passed on. A failed call is reported by EXPECT,
  // since ASSERT cannot be used in a function that returns a value.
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

  // Declared before the runtime's fixture and therefore destroyed after it, so the folder outlives
  // the runtime that uses it.
  std::unique_ptr<ScratchFolder> folder_;
  std::unique_ptr<RuntimeFixture> fixture_;
  Principal owner_ = MakePrincipal("t_a", "alice", {"r"});
  KnowledgeBase base_;
  // Servers are handed a pointer to this object. They are locals of the tests, so they are gone
  // before this member is destroyed.
  FakeRuntime remote_;
};

TEST_F(RetrieveRemoteTest, LiveSourceIsAskedForR1AndItsEvidenceFusedIn) {
  RouteServer server(&remote_);
  // The 7 among the base ids is deliberate: an entry that is not a string is skipped, and the
  // source stays usable. The far side must receive just "rkb" and "rkb2".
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
  // The count is taken after fusion, so it includes the remote hits.
  EXPECT_EQ(r.trace.returned, static_cast<int32_t>(r.evidence.size()));
  EXPECT_NE(r.context_text.find("[remote:ab12cd34#ef56gh]"), std::string::npos);

  // What the far side received. The caller's R3 arrives as R1 and without a trace, while query,
  // limits and user are passed through. The base ids come from the connector and not from the
  // caller's request.
  const RetrieveRequest& seen = remote_.retrieve;
  EXPECT_EQ(seen.strategy, "R1");
  EXPECT_FALSE(seen.include_trace);
  EXPECT_EQ(seen.query, "replication");
  EXPECT_EQ(seen.top_k, 6);
  EXPECT_EQ(seen.max_chars_per_hit, 700);
  EXPECT_EQ(seen.principal.user_id, "alice");
  EXPECT_THAT(seen.knowledge_base_ids, ElementsAre("rkb", "rkb2"));
}

// Puts a live and a dead source into one retrieval: the dead one adds a degraded reason and a
// failure count, and does not disturb the live one's stage or success count. The second half
// repeats the query with R2.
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

  // The count is kept before the R2 call, so an unchanged value afterwards shows that R2 sent
  // nothing to the live source.
  const int calls = remote_.calls.load();
  const RetrieveResponse r2 = Retrieve("R2");
  EXPECT_EQ(r2.strategy_applied, "R2");
  EXPECT_EQ(remote_.calls.load(), calls);
}

// One connector text and the single "remote_" reason it must produce for the source "s".
struct ConnectorCase {
  const char* name;
  std::string connector;
  std::string reason;  // "" for none
};

// Sorts connectors into three outcomes. Text that cannot be parsed or an endpoint that is refused
// gives remote_bad_connector, a call that was tried and failed gives remote_unavailable, and a
// connector without an endpoint ("{}" or an empty string) is passed over with no reason at all.
TEST_F(RetrieveRemoteTest, ConnectorsThatCannotBeUsed) {
  // Answers like a failing gateway, with an error status and a body that is not JSON. The call
  // must end as an unavailable source, not as a parse error that reaches the caller.
  LoopbackPeer html([](const ReceivedRequest&) {
    PeerAnswer answer;
    answer.status = 502;
    answer.body = "<html>bad gateway</html>";
    answer.content_type = "text/html";
    return answer;
  });
  // Would answer any request it got, so the cases that point at its port can only fail by being
  // refused beforehand.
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
    // A fresh runtime for each case sets the counters back to zero and drops the previous case's
    // source.
    SetUp();
    AddSource("s", c.connector);
    const RetrieveResponse r = Retrieve();
    EXPECT_EQ(r.strategy_applied, "R3");
    // Reasons with other prefixes are left out, so the exact comparison below covers only what the
    // source caused.
    std::vector<std::string> remote_reasons;
    for (const std::string& reason : r.degraded_reasons) {
      if (reason.rfind("remote_", 0) == 0) remote_reasons.push_back(reason);
    }
    if (c.reason.empty()) {
      EXPECT_TRUE(remote_reasons.empty());
    } else {
      EXPECT_THAT(remote_reasons, ElementsAre(c.reason));
    }
    // The failure counter rises only for a call that was tried; a refused connector leaves it at
    // 0.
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

// Many IPv6 forms carry an IPv4 address inside. They must get the class of that inner address, or
// a forbidden target could be reached by writing it in a longer form. Text that is no address
// counts as unspecified, a class the connector test above sees refused, so unreadable input is not
// let through.
TEST(RemoteAddressClassTest, Table) {
  using C = RemoteAddressClass;
  struct Case {
    const char* address;
    RemoteAddressClass expected;
  };
  const Case cases[] = {
      // Private LAN and public addresses stay allowed.
      {"10.1.2.3", C::kOrdinary},
      {"172.16.0.5", C::kOrdinary},
      {"192.168.0.9", C::kOrdinary},
      {"100.64.0.1", C::kOrdinary},
      {"8.8.8.8", C::kOrdinary},
      {"2001:db8::1", C::kOrdinary},
      {"fd12:3456::1", C::kOrdinary},
      {"fec0::1", C::kOrdinary},
      // IPv4 ranges.
      {"0.0.0.0", C::kUnspecified},
      {"0.1.2.3", C::kUnspecified},
      {"127.0.0.1", C::kLoopback},
      {"127.255.0.9", C::kLoopback},
      {"169.254.0.1", C::kLinkLocal},
      {"169.254.169.254", C::kMetadata},
      {"100.100.100.200", C::kMetadata},
      {"224.0.0.1", C::kMulticast},
      {"239.255.255.255", C::kMulticast},
      {"255.255.255.255", C::kBroadcast},
      // IPv6's own ranges.
      {"::", C::kUnspecified},
      {"::1", C::kLoopback},
      {"fe80::1", C::kLinkLocal},
      {"febf::1", C::kLinkLocal},
      {"ff02::1", C::kMulticast},
      {"fd00:ec2::254", C::kMetadata},
      {"fd00:ec2::253", C::kOrdinary},
      // IPv4-mapped.
      {"::ffff:169.254.169.254", C::kMetadata},
      {"::ffff:0.0.0.0", C::kUnspecified},
      {"::ffff:127.0.0.1", C::kLoopback},
      {"::ffff:10.0.0.1", C::kOrdinary},
      // IPv4-compatible.
      {"::169.254.169.254", C::kMetadata},
      {"::127.0.0.1", C::kLoopback},
      {"::a9fe:a9fe", C::kMetadata},
      {"::10.0.0.1", C::kOrdinary},
      // IPv4-translated.
      {"::ffff:0:169.254.169.254", C::kMetadata},
      {"::ffff:0:127.0.0.1", C::kLoopback},
      // NAT64, well-known and local-use prefixes.
      {"64:ff9b::169.254.169.254", C::kMetadata},
      {"64:ff9b::7f00:1", C::kLoopback},
      {"64:ff9b::100.100.100.200", C::kMetadata},
      {"64:ff9b::8.8.8.8", C::kOrdinary},
      {"64:ff9b:1:a9fe:a9:fe00::", C::kMetadata},
      {"64:ff9b:1:7f00:0:100::", C::kLoopback},
      // 6to4.
      {"2002:a9fe:a9fe::1", C::kMetadata},
      {"2002:7f00:1::", C::kLoopback},
      {"2002:e000:1::", C::kMulticast},
      {"2002:c0a8:1::1", C::kOrdinary},
      // Teredo: the server's address, then the client's (stored inverted).
      {"2001:0:a9fe:a9fe::1", C::kMetadata},
      {"2001:0:808:808:0:0:80ff:fffe", C::kLoopback},
      {"2001:0:808:808:0:0:f7f7:f7f7", C::kOrdinary},
      // ISATAP.
      {"fe80::5efe:169.254.169.254", C::kMetadata},
      {"2001:db8::5efe:127.0.0.1", C::kLoopback},
      {"2001:db8::200:5efe:10.0.0.1", C::kOrdinary},
      // Not an address at all.
      {"not an address", C::kUnspecified},
  };
  for (const Case& c : cases) {
    // Comparing names makes a failure print readable classes, and the std::string on one side
    // makes it a comparison of text, not of pointers.
    EXPECT_EQ(RemoteAddressClassName(ClassifyRemoteAddress(c.address)),
              std::string(RemoteAddressClassName(c.expected)))
        << c.address;
  }
}

// The short form 127.1 and the decimal 2130706433 (127*2^24 + 1) both mean 127.0.0.1. The check
// has to judge the address a host stands for, not its spelling.
TEST(RemoteEndpointCheckTest, LoopbackOnlyWhenAllowed) {
  // Loopback by name, by dotted, short and decimal forms.
  for (const char* endpoint :
       {"http://127.0.0.1:9/", "http://localhost:9/", "http://127.1:9/", "http://2130706433:9/"}) {
    SCOPED_TRACE(endpoint);
    // The same endpoint is checked with the switch off and on, so the flag alone decides the
    // outcome. A refusal also reports the class that caused it.
    const RemoteEndpointCheck refused = CheckRemoteEndpoint(endpoint, false);
    EXPECT_EQ(refused.outcome, RemoteEndpointCheck::Outcome::kRefusedAddress);
    EXPECT_EQ(refused.address_class, RemoteAddressClass::kLoopback);
    const RemoteEndpointCheck allowed = CheckRemoteEndpoint(endpoint, true);
    EXPECT_EQ(allowed.outcome, RemoteEndpointCheck::Outcome::kOk);
  }
  for (const char* endpoint :
       {"http://100.100.100.200/", "http://169.254.169.254/", "http://1684301000/"}) {
    SCOPED_TRACE(endpoint);
    const RemoteEndpointCheck check = CheckRemoteEndpoint(endpoint, true);
    EXPECT_NE(check.outcome, RemoteEndpointCheck::Outcome::kOk);
  }
  // IPv6 literals in an endpoint are never contacted unchecked: whatever
  // the endpoint parser makes of them, the outcome is not kOk.
  for (const char* endpoint : {"http://[fd00:ec2::254]/", "http://[64:ff9b::a9fe:a9fe]/",
                               "http://[2002:a9fe:a9fe::]/", "http://[::1]:9/"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_NE(CheckRemoteEndpoint(endpoint, false).outcome, RemoteEndpointCheck::Outcome::kOk);
  }
  // Private LAN addresses need no switch, so this passes with loopback off.
  EXPECT_EQ(CheckRemoteEndpoint("http://10.1.2.3:8095/", false).outcome,
            RemoteEndpointCheck::Outcome::kOk);
}

// The server is live and would answer, so a call count of zero shows that the endpoint was refused
// before any request was sent.
TEST_F(RetrieveRemoteTest, LoopbackSourceIsRefusedUnlessConfigured) {
  RouteServer server(&remote_);
  // The first runtime is released before the second opens the same folder, so the two never work
  // on its files together. The new one uses the plain configuration, without the loopback switch.
  fixture_.reset();
  fixture_ = std::make_unique<RuntimeFixture>(ConfigFor(folder_->path()));
  AddSource("s", R"({"endpoint":")" + LoopbackUrl(server.port()) + R"("})");
  const RetrieveResponse r = Retrieve();
  EXPECT_THAT(r.degraded_reasons, Contains("remote_bad_connector:s"));
  EXPECT_EQ(remote_.calls.load(), 0);
}

// A server that sends its reply a few bytes at a time, slowly.
class TricklingServer {
 public:
  // The port is bound before the thread starts, so port() is valid once the constructor returns.
  // The wait at the end makes sure that the server is running before a test calls it or the
  // destructor stops it.
  TricklingServer() {
    server_.Post(".*", [](const httplib::Request&, httplib::Response& response) {
      // The provider never marks the reply as done, so it has no end. Each byte comes after 200
      // ms, well inside a 1 s time-out on a single read, so a limit on each read alone would not
      // end the call.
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
  // stop() makes the listening call return, and only then can join() finish. A thread still
  // joinable at its destruction would end the program.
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

// Covers two ways a peer can hold a caller that a simple time-out on reads misses: a reply that
// never finishes and a reply that is far too large. Both must end as an unavailable source.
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
    // The reply is well-formed JSON with an empty evidence list, padded by 17 MiB (17,825,792
    // bytes), so its size is what must get it rejected. It is declared before the peer, whose
    // handler refers to it.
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

// A TCP port that takes connections into its queue and never answers: the
// silent remote every call to it waits on until its own bound ends it.
class SilentListener {
 public:
  // Listens but never accepts. The kernel completes the handshake for queued connections, so a
  // caller connects without trouble and then waits for a reply that does not come.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A long queue lets many callers connect at once, so they wait on the reply and not on the
    // connection.
    EXPECT_EQ(::listen(fd_, 256), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A source's time-out is taken up to the ceiling, and one retrieval's remote
// calls share one budget: two silent sources that each ask for ten minutes
// end together within the budget.
TEST_F(RetrieveRemoteTest, SourceTimeoutsAreCappedAndShareOneBudget) {
  SilentListener silent;
  const std::string endpoint = LoopbackUrl(silent.port());
  // 600000 ms is the ten minutes each source asks for. All four share one listener, since nothing
  // is ever read from it.
  for (const char* id : {"a", "b", "c", "d"}) {
    AddSource(id, R"({"endpoint":")" + endpoint + R"(","timeout_ms":600000})");
  }
  const auto start = std::chrono::steady_clock::now();
  const RetrieveResponse r = Retrieve();
  const auto took = std::chrono::steady_clock::now() - start;
  // 15 s for the first (the ceiling), the 5 s left of the 20 s budget for
  // the second, what little may be left for the third, none for the fourth.
  EXPECT_GE(took, std::chrono::seconds(19));
  // The upper bound leaves 5 s over the 20 s budget for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_THAT(r.degraded_reasons, Contains("remote_unavailable:a"));
  EXPECT_THAT(r.degraded_reasons, Contains("remote_unavailable:b"));
  EXPECT_THAT(r.degraded_reasons, Contains("remote_budget_exhausted"));
  // The fourth source is not tried, so it gets no reason of its own; the budget reason stands for
  // it. The third is left unchecked, as its outcome depends on the few milliseconds that may
  // remain.
  EXPECT_THAT(r.degraded_reasons, Not(Contains("remote_unavailable:d")));
  EXPECT_FALSE(r.evidence.empty());
}

// Closed ports use up hardly any time, so here the number of sources is the limit, not the 20 s.
// Of ten sources eight are tried and fail; the other two are covered by the same
// remote_budget_exhausted reason that a spent time budget gives.
TEST_F(RetrieveRemoteTest, OneRetrievalAsksAtMostEightSources) {
  const std::string dead = LoopbackUrl(ClosedLoopbackPort());
  for (int i = 0; i < 10; ++i) {
    AddSource("s" + std::to_string(i), R"({"endpoint":")" + dead + R"("})");
  }
  const RetrieveResponse r = Retrieve();
  int unavailable = 0;
  for (const std::string& reason : r.degraded_reasons) {
    if (reason.rfind("remote_unavailable:", 0) == 0) ++unavailable;
  }
  EXPECT_EQ(unavailable, 8);
  EXPECT_THAT(r.degraded_reasons, Contains("remote_budget_exhausted"));
  EXPECT_EQ(fixture_->Counter("kr_remote_fail"), 8);
}

// 70 retrieves at once against a silent remote, over the served sidecar:
// remote calls hold at most their few slots of the server's workers, so
// /health and another tenant's retrieve keep answering at once, and the
// retrieves that find no slot answer degraded "remote_busy:" without waiting.
TEST_F(RetrieveRemoteTest, ManyRetrievesAgainstASilentRemoteLeaveTheServerAnswering) {
  SilentListener silent;
  // The 3 s are the time one call holds its slot, and the bounds further down are set against it.
  AddSource("slow", R"({"endpoint":")" + LoopbackUrl(silent.port()) + R"(","timeout_ms":3000})");
  const Principal other = MakePrincipal("t_b", "bob", {"r"});
  const KnowledgeBase other_base = fixture_->CreateBase(other, "kb_b", "private", "kb_other");
  fixture_->SeedDocument(other_base, "doc_other", {"other tenant replication notes"});
  SidecarThread sidecar(&fixture_->runtime());
  ASSERT_TRUE(sidecar.WaitServing());
  KnowledgeRuntimeConfig client_config;
  client_config.runtime_mode = "sidecar";
  client_config.sidecar_url = LoopbackUrl(sidecar.port());
  // Well above the 3 s remote call, so a client does not give up while the server is still waiting
  // on the remote.
  client_config.sidecar_timeout_ms = 20000;

  constexpr int kRetrieves = 70;
  std::atomic<int> answered{0};
  std::atomic<int> busy{0};
  // Guards first_failure, which many callers may write; the two counters are atomic and need no
  // lock.
  std::mutex failures_mu;
  std::string first_failure;
  std::vector<std::thread> callers;
  for (int i = 0; i < kRetrieves; ++i) {
    callers.emplace_back([&] {
      // Each caller has its own client, so the retrieves arrive as separate, parallel calls.
      std::unique_ptr<IKnowledgeRuntime> client = CreateSidecarKnowledgeRuntime(client_config);
      RetrieveRequest request;
      request.principal = owner_;
      request.query = "replication";
      request.strategy = "R3";
      // The server's listen queue is short: a connection it dropped while 70
      // arrived at once fails as retryable and is tried again, as a caller may.
      KnowledgeStatusOr<RetrieveResponse> answer = client->Retrieve(request);
      for (int retry = 0; retry < 3 && !answer.ok() && answer.error.retryable; ++retry) {
        answer = client->Retrieve(request);
      }
      if (!answer.ok()) {
        // Only the first message is kept, for the assertion on the number of answers. The caller
        // then leaves without being counted as answered.
        std::lock_guard<std::mutex> lock(failures_mu);
        if (first_failure.empty()) first_failure = answer.error.message;
        return;
      }
      ++answered;
      for (const std::string& reason : answer.value.degraded_reasons) {
        if (reason == "remote_busy:slow") ++busy;
      }
    });
  }
  // While the slots are held: /health and tenant B, one after another.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::chrono::steady_clock::duration> health_times;
  std::vector<std::chrono::steady_clock::duration> other_times;
  std::unique_ptr<IKnowledgeRuntime> other_client = CreateSidecarKnowledgeRuntime(client_config);
  for (int i = 0; i < 10; ++i) {
    // A new client in each round includes the cost of connecting, which is where a server with no
    // free worker would show.
    httplib::Client health("127.0.0.1", sidecar.port());
    auto start = std::chrono::steady_clock::now();
    httplib::Result reply = health.Get("/health");
    health_times.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(reply && reply->status == 200);
    RetrieveRequest request;
    request.principal = other;
    request.query = "replication";
    start = std::chrono::steady_clock::now();
    KnowledgeStatusOr<RetrieveResponse> answer = other_client->Retrieve(request);
    other_times.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(answer.ok()) << answer.error.message;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // All callers must end before the counters are read, and before the locals they hold by
  // reference go away.
  for (std::thread& caller : callers) caller.join();
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // With ten sorted samples, index 5 is the upper of the two middle values and back() is the
  // slowest.
  std::sort(health_times.begin(), health_times.end());
  std::sort(other_times.begin(), other_times.end());
  std::cerr << "[remote-load] /health median " << ms(health_times[5]) << " ms, slowest "
            << ms(health_times.back()) << " ms; other tenant's retrieve median "
            << ms(other_times[5]) << " ms, slowest " << ms(other_times.back()) << " ms; busy "
            << busy.load() << " of " << kRetrieves << "\n";
  // The typical answer comes at once; none waits for a remote call (3 s).
  // A single slow probe is the loaded machine or the short listen queue
  // the burst of 70 connections filled (a dropped connection is retried by
  // the kernel after a second).
  EXPECT_LT(health_times[5], std::chrono::milliseconds(100));
  EXPECT_LT(other_times[5], std::chrono::milliseconds(100));
  // Kept below the 3 s of a remote call: a probe stuck behind one would exceed it.
  EXPECT_LT(health_times.back(), std::chrono::milliseconds(2500));
  EXPECT_LT(other_times.back(), std::chrono::milliseconds(2500));
  // Retrieves turned away as busy count too, because they are valid answers with a degraded
  // reason.
  EXPECT_EQ(answered.load(), kRetrieves) << first_failure;
  // Only the slots' worth of retrieves waited on the remote (4 slots, and
  // each 3 s call leaves room for a second round before the last answers).
  EXPECT_GE(busy.load(), kRetrieves - 4 * 3);
}

class CloudProxyTest : public RetrieveRemoteTest {
 protected:
  // Replaces the runtime with one that has the proxy on, over the same folder, so the base and
  // document seeded by SetUp remain available. Call it before Retrieve; a reference to the earlier
  // runtime is no longer valid afterwards.
  void Configure(const std::string& url, int32_t timeout_ms = 3000) {
    KnowledgeRuntimeConfig config = RemoteTestConfig(folder_->path());
    config.cloud_proxy_enabled = true;
    config.cloud_proxy_url = url;
    config.cloud_proxy_timeout_ms = timeout_ms;
    config.cloud_proxy_knowledge_base_ids = {"cloud_kb"};
    fixture_.reset();
    fixture_ = std::make_unique<RuntimeFixture>(config);
  }
};

// R0 goes first, while the fake's call count is still zero, so that zero proves the proxy was
// skipped. No source is registered in this test, so the later calls come from the proxy alone,
// even for R3.
TEST_F(CloudProxyTest, RunsForEveryStrategyButR0) {
  RouteServer server(&remote_);
  Configure(LoopbackUrl(server.port()));
  const RetrieveResponse r0 = Retrieve("R0");
  EXPECT_THAT(r0.trace.stages, Not(Contains("cloud_proxy")));
  EXPECT_EQ(remote_.calls.load(), 0);

  // "foo" is no known strategy and still goes to the proxy: R0 is the exception, not the others a
  // list of allowed names.
  for (const char* strategy : {"R1", "R2", "R3", "foo"}) {
    SCOPED_TRACE(strategy);
    const RetrieveResponse r = Retrieve(strategy);
    EXPECT_THAT(r.trace.stages, Contains("cloud_proxy"));
    EXPECT_THAT(Cites(r), Contains("cloud:ab12cd34#ef56gh"));
    // The proxy puts "cloud:" in front of a cite that already begins with "remote:", whereas a
    // source leaves such a cite alone.
    EXPECT_THAT(Cites(r), Contains("cloud:remote:kept"));
    EXPECT_EQ(remote_.retrieve.strategy, "R1");
    EXPECT_FALSE(remote_.retrieve.include_trace);
    // The ids come from the proxy's configuration; the request itself named no base.
    EXPECT_THAT(remote_.retrieve.knowledge_base_ids, ElementsAre("cloud_kb"));
  }
  EXPECT_EQ(fixture_->Counter("kr_cloud_proxy_ok"), 4);
}

// The failure shows as a degraded reason and a count, while the call succeeds with the local
// evidence.
TEST_F(CloudProxyTest, UnreachableServerDegradesTheAnswerOnly) {
  Configure(LoopbackUrl(ClosedLoopbackPort()));
  const RetrieveResponse r = Retrieve("R1");
  EXPECT_THAT(r.degraded_reasons, Contains("cloud_proxy_unavailable"));
  EXPECT_FALSE(r.evidence.empty());
  EXPECT_EQ(fixture_->Counter("kr_cloud_proxy_fail"), 1);
}

// Zero stands for the default, not for "no wait" or the shortest step. The test shows this from
// below: a reply that takes 1.5 s must still be used.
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
