// The audit file and the audit upload, against real files and loopback peers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "runtime_test_support.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Follows an audit event to the places where it shows: the line in audit.jsonl, the body of the
// upload, and the counters. Some tests cause events through operations such as DeleteDocument;
// others call Audit through KnowledgeRuntimeTestAccess to choose event and detail freely. File and
// upload are independent, so either can fail while the other succeeds. The upload has ended by the
// time Audit returns, which the checks made right after it depend on. The time-out and URL rules
// are checked by table, without a runtime.
TEST(AuditLine, DeleteDocumentLineMatchesByteForByte) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  // The third argument holds values that must not turn up in the line; the exact comparison below
  // would catch them.
  const Principal owner = MakePrincipal("t1", "u1", {"not", "written"});
  const KnowledgeBase base = fx.CreateBase(owner, "docs");
  fx.SeedDocument(base, "doc_1", {"text"});

  const int64_t before = NowMs();
  ASSERT_TRUE(fx.runtime().DeleteDocument("doc_1", owner).ok());
  const int64_t after = NowMs();

  // Reads the raw bytes, because the check for the closing line feed needs the file as it is and
  // not split into lines.
  const std::string file_text = [&] {
    std::ifstream in(fx.data_dir() / "audit.jsonl", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_FALSE(file_text.empty());
  EXPECT_EQ(file_text.back(), '\n');
  const std::vector<std::string> lines = fx.AuditLines();
  // Creating the base and seeding the document through the fixture leave no line, so the
  // deletion's is the only one.
  ASSERT_EQ(lines.size(), 1u);
  const int64_t ts = json::parse(lines[0]).at("ts_ms").get<int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The time stamp is the one part that cannot be known beforehand, so it is taken from the line
  // itself after its range was checked. The keys stand in alphabetical order, and any change in
  // order or spacing breaks this comparison.
  EXPECT_EQ(lines[0],
            "{\"detail\":{\"document_id\":\"doc_1\"},\"event\":\"delete_document\","
            "\"tenant_id\":\"t1\",\"ts_ms\":" +
                std::to_string(ts) + ",\"user_id\":\"u1\"}");
  EXPECT_EQ(fx.Counter("kr_audit_events"), 1);
}

TEST(AuditLine, BuildWritesNullEventAsEmptyAndKeepsUtf8Raw) {
  const Principal p = MakePrincipal("t\xC3\xA9", "u");
  EXPECT_EQ(
      BuildAuditLine(nullptr, p, json::object(), 7),
      "{\"detail\":{},\"event\":\"\",\"tenant_id\":\"t\xC3\xA9\",\"ts_ms\":7,\"user_id\":\"u\"}");
  // C0 cannot occur in valid UTF-8. It alone is replaced by EF BF BD (U+FFFD), and the "z" after
  // it survives, so one bad byte costs neither the event nor the rest of the text.
  EXPECT_EQ(BuildAuditLine("e", p, json{{"k", "a\xC0z"}}, 1),
            "{\"detail\":{\"k\":\"a\xEF\xBF\xBDz\"},\"event\":\"e\",\"tenant_id\":\"t\xC3\xA9\","
            "\"ts_ms\":1,\"user_id\":\"u\"}");
}

TEST(AuditLine, BadByteInABaseNameIsWrittenAsReplacementCharacter) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  const Principal owner = MakePrincipal("t1", "u1");
  const KnowledgeBase base = fx.CreateBase(owner, "clean");

  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = base.id;
  // The literal is split because "\xFF4" would be read as one hex escape that takes in the 4.
  update.name =
      "Q\xFF"
      "4";
  ASSERT_TRUE(fx.runtime().UpdateBase(update).ok());
  DeleteBaseRequest remove;
  remove.principal = owner;
  remove.knowledge_base_id = base.id;
  ASSERT_TRUE(fx.runtime().DeleteBase(remove).ok());

  const std::vector<std::string> lines = fx.AuditLines();
  ASSERT_EQ(lines.size(), 2u);
  const json updated = json::parse(lines[0]);
  const json deleted = json::parse(lines[1]);
  EXPECT_EQ(updated.at("event"), "update_base");
  // The outer parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(updated.at("detail"), (json{{"kb_id", base.id},
                                        {"name",
                                         "Q\xEF\xBF\xBD"
                                         "4"}}));
  EXPECT_EQ(deleted.at("event"), "delete_base");
  // The delete request carries only the id, so the name in this line comes from the stored base,
  // which must be read before it is gone.
  EXPECT_EQ(deleted.at("detail"), (json{{"kb_id", base.id},
                                        {"name",
                                         "Q\xEF\xBF\xBD"
                                         "4"}}));
  EXPECT_EQ(fx.Counter("kr_audit_events"), 2);
}

// The upload URL is set and the peer would answer 201, so the switch alone must keep both the file
// and the network quiet. The two operations are ones that other tests here see audited.
TEST(AuditSwitches, AuditOffWritesSendsAndCountsNothing) {
  ScratchFolder scratch;
  LoopbackPeer peer(PeerReply::kCreated201);
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
  config.audit_enabled = false;
  config.audit_upload_url = peer.Url("/audit");
  RuntimeFixture fx(config);
  const Principal owner = MakePrincipal("t1", "u1");
  const KnowledgeBase base = fx.CreateBase(owner, "quiet");
  fx.SeedDocument(base, "doc_1", {"x"});
  ASSERT_TRUE(fx.runtime().DeleteDocument("doc_1", owner).ok());
  UpdateBaseRequest update;
  update.principal = owner;
  update.knowledge_base_id = base.id;
  update.name = "still quiet";
  ASSERT_TRUE(fx.runtime().UpdateBase(update).ok());

  EXPECT_FALSE(fs::exists(scratch.path() / "audit.jsonl"));
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_EQ(fx.Counter("kr_audit_events"), 0);
  EXPECT_EQ(fx.Counter("kr_audit_upload_ok"), 0);
  EXPECT_EQ(fx.Counter("kr_audit_upload_fail"), 0);
}

TEST(AuditSwitches, MissingDataFolderWritesNothingButStillUploads) {
  ScratchFolder scratch;
  LoopbackPeer peer(PeerReply::kCreated201);
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path() / "missing");
  config.audit_upload_url = peer.Url("/audit");
  // The runtime is built directly, without the fixture, on a folder that does not exist.
  KnowledgeRuntimeImpl runtime(config, KnowledgeRuntimeDependencies());
  KnowledgeRuntimeTestAccess::Audit(runtime, "delete_document", MakePrincipal("t1", "u1"),
                                    json{{"document_id", "doc_9"}});
  EXPECT_FALSE(fs::exists(scratch.path() / "missing")) << "the writer creates no folder";
  // This counter stands for lines written, not for events raised: it stays 0 here although the
  // upload below succeeds.
  EXPECT_EQ(runtime.Metrics().at("kr_audit_events"), 0);
  const std::vector<ReceivedRequest> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body).at("detail"), (json{{"document_id", "doc_9"}}));
  EXPECT_EQ(runtime.Metrics().at("kr_audit_upload_ok"), 1);
}

// All threads append to one file through one runtime. A line longer than a small write would show
// pieces of other lines inside it if writers were not kept apart.
TEST(AuditConcurrency, EightThreadsWriteWholeLines) {
  ScratchFolder scratch;
  RuntimeFixture fx(scratch.path());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  const std::string payload(3000, 'p');  // longer than one small write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        KnowledgeRuntimeTestAccess::Audit(fx.runtime(), "concurrent", MakePrincipal("t", "u"),
                                          json{{"thread", t}, {"i", i}, {"payload", payload}});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = fx.AuditLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    // Parsing without exceptions returns a discarded value for a torn line, so the test can print
    // its first 80 characters.
    const json parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    EXPECT_EQ(parsed.at("detail").at("payload"), payload);
    seen.insert({parsed["detail"]["thread"].get<int>(), parsed["detail"]["i"].get<int>()});
  }
  // There are 8*40 = 320 lines. If the set of thread and index pairs has the same size, no event
  // was written twice, and so none is missing either.
  EXPECT_EQ(seen.size(), lines.size()) << "every event exactly once";
  EXPECT_EQ(fx.Counter("kr_audit_events"), kThreads * kPerThread);
}

TEST(AuditUpload, UrlsAndAnswersTable) {
  struct Case {
    const char* label;
    PeerReply reply;
    // Built from the peer's "127.0.0.1:<port>".
    std::function<std::string(const std::string& authority)> url;
    int64_t ok;
    int64_t fail;
    const char* target;  // null: nothing may arrive
  };
  // A URL without a path posts to "/", and a query string is sent on as part of the target.
  const Case cases[] = {
      {"201 counts ok", PeerReply::kCreated201,
       [](const std::string& a) { return "http://" + a + "/audit"; }, 1, 0, "/audit"},
      {"500 counts fail", PeerReply::kError500,
       [](const std::string& a) { return "http://" + a + "/audit"; }, 0, 1, "/audit"},
      {"capitalised scheme", PeerReply::kCreated201,
       [](const std::string& a) { return "HTTP://" + a + "/audit"; }, 0, 1, nullptr},
      {"foreign scheme", PeerReply::kCreated201,
       [](const std::string& a) { return "ftp://" + a + "/audit"; }, 0, 1, nullptr},
      {"no path posts to /", PeerReply::kCreated201,
       [](const std::string& a) { return "http://" + a; }, 1, 0, "/"},
      {"port, path and query kept", PeerReply::kCreated201,
       [](const std::string& a) { return "http://" + a + "/in/audit?src=kr&v=1"; }, 1, 0,
       "/in/audit?src=kr&v=1"},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    LoopbackPeer peer(c.reply);
    KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
    config.audit_upload_url = c.url("127.0.0.1:" + std::to_string(peer.port()));
    config.audit_upload_timeout_ms = 3000;
    RuntimeFixture fx(config);
    KnowledgeRuntimeTestAccess::Audit(fx.runtime(), "delete_document", MakePrincipal("t1", "u1"),
                                      json{{"document_id", "doc_1"}});
    EXPECT_EQ(fx.Counter("kr_audit_upload_ok"), c.ok) << c.label;
    EXPECT_EQ(fx.Counter("kr_audit_upload_fail"), c.fail) << c.label;
    const std::vector<std::string> lines = fx.AuditLines();
    ASSERT_EQ(lines.size(), 1u) << c.label << ": the line is in the file whatever the upload did";
    const std::vector<ReceivedRequest> requests = peer.Requests();
    // For a refused URL nothing may have arrived, so there is no request to inspect.
    if (c.target == nullptr) {
      EXPECT_TRUE(requests.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.label;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target) << c.label;
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].body, lines[0]) << "the line without its line feed";
  }
}

// The peer sends no answer, so the call must last about the configured 1 s. The lower bound shows
// that it really waited, the upper one that it gave up.
TEST(AuditUpload, SilentPeerFailsAfterTheTimeOut) {
  ScratchFolder scratch;
  LoopbackPeer peer(PeerReply::kSilent);
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
  config.audit_upload_url = peer.Url("/audit");
  config.audit_upload_timeout_ms = 1000;
  RuntimeFixture fx(config);
  const auto start = std::chrono::steady_clock::now();
  KnowledgeRuntimeTestAccess::Audit(fx.runtime(), "e", MakePrincipal("t", "u"), json::object());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(fx.Counter("kr_audit_upload_fail"), 1);
  EXPECT_GE(seconds, 0.8);
  EXPECT_LT(seconds, 3.0);
  // The line is in the file although the upload failed.
  EXPECT_EQ(fx.AuditLines().size(), 1u);
}

// The upload verifies certificates, so a self-signed peer counts as a failure. The probe first
// shows that the peer answers over TLS; without it, a broken peer would make the test pass for the
// wrong reason.
TEST(AuditUpload, SelfSignedHttpsPeerIsRefused) {
  ScratchFolder scratch;
  LoopbackPeer peer(PeerReply::kCreated201, /*tls=*/true);
  {
    // The peer itself works: a client that skips verification gets its 201.
    httplib::SSLClient unchecked("127.0.0.1", peer.port());
    unchecked.enable_server_certificate_verification(false);
    unchecked.set_connection_timeout(3, 0);
    httplib::Result answer = unchecked.Post("/probe", "{}", "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 201);
  }
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
  config.audit_upload_url = peer.Url("/audit");
  config.audit_upload_timeout_ms = 3000;
  RuntimeFixture fx(config);
  KnowledgeRuntimeTestAccess::Audit(fx.runtime(), "e", MakePrincipal("t", "u"), json::object());
  EXPECT_EQ(fx.Counter("kr_audit_upload_ok"), 0);
  EXPECT_EQ(fx.Counter("kr_audit_upload_fail"), 1);
  // The handshake fails before an HTTP request is sent, so the peer records nothing from the
  // upload.
  EXPECT_EQ(peer.Requests().size(), 1u) << "only the probe reached the peer";
}

TEST(AuditUpload, TimeOutSeconds) {
  // Zero and negative values give the default of 5 s. Others are divided by 1000 and rounded down,
  // but not below 1: 999 gives 1, 1999 gives 1, and 2500 gives 2.
  const std::pair<int32_t, int> cases[] = {{0, 5},    {-7, 5},   {999, 1},  {1000, 1},
                                           {1999, 1}, {2500, 2}, {5000, 5}, {60000, 60}};
  for (const auto& [ms, seconds] : cases) EXPECT_EQ(AuditUploadTimeoutSeconds(ms), seconds) << ms;
}

TEST(AuditUpload, UrlParsingTable) {
  struct Case {
    std::string url;
    bool valid;
    bool tls;
    std::string host;
    int port;
    std::string path;
  };
  const Case cases[] = {
      {"http://h", true, false, "h", 80, "/"},
      {"https://h", true, true, "h", 443, "/"},
      {"http://h:8080/p/q?x=1#f", true, false, "h", 8080, "/p/q?x=1#f"},
      {"https://h:9443", true, true, "h", 9443, "/"},
      {"http://h:abc/", true, false, "h", 0, "/"},
      {"http://h:+12x/", true, false, "h", 12, "/"},
      {"http://h:1:2/", true, false, "h", 1, "/"},
      {"http://", true, false, "", 80, "/"},
      {"HTTPS://h", false, false, "", 0, ""},
      {"Http://h", false, false, "", 0, ""},
      {"ftp://h", false, false, "", 0, ""},
      {"http:/h", false, false, "", 0, ""},
      {"", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::optional<AuditUploadTarget> target = ParseAuditUploadUrl(c.url);
    // Has to be an ASSERT with the check after it, since the comparisons below read the target.
    ASSERT_EQ(target.has_value(), c.valid) << c.url;
    if (!target) continue;
    EXPECT_EQ(target->use_tls, c.tls) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
