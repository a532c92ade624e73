// Tenants over HTTP, as a hostile one would try: the paths a request names
// stay inside the requesting tenant's folders of the server's roots, a pack
// cannot move from one tenant to another, and an export replaces nothing.
// Run against the sidecar server and the ingest-queue server, which take
// the same roots, each over a real in-process runtime on temporary files;
// built a second time with the runtime on the PostgreSQL test cluster.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#ifdef KR_TENANT_FOLDERS_ON_POSTGRES
#include "pg_test_cluster.h"
#endif
#include "ondrik/test_support/files.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_protocol.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/store/kr_fabric_server.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::ondrik::test_support::ReadFile;
using ::ondrik::test_support::WriteFile;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The tests spell these tenant ids out as folder names (t_a and t_b) under the roots, so an id
// changed here must be changed in those paths too.
const json kAlice = {{"tenant_id", "t_a"}, {"user_id", "alice"}, {"roles", json::array()}};
const json kBob = {{"tenant_id", "t_b"}, {"user_id", "bob"}, {"roles", json::array()}};

// Decides in SetUp which server is started, and in PathIngest whether a 200 reply already ends the
// ingest or a job must be polled.
enum class ServerKind { kSidecar, kFabric };

// StartKrFabricHttp on its own thread until destroyed.
class FabricServerThread {
 public:
  FabricServerThread(IKnowledgeRuntime* runtime, FabricServerOptions options)
      : options_(std::move(options)) {
    // The port is fixed before the thread starts: the server thread reads options_, and port()
    // reads it from the test thread without a lock.
    options_.port = FreePort();
    // The thread holds `this` and the raw runtime pointer, so the runtime must outlive this
    // object.
    thread_ = std::thread([this, runtime] { StartKrFabricHttp(runtime, options_, &running_); });
  }
  ~FabricServerThread() {
    // The stop request has to come before the join, which waits for StartKrFabricHttp to return;
    // destroying thread_ while still joinable would end the process.
    StopKrFabricHttp();
    thread_.join();
  }
  int port() const { return options_.port; }
  // Waits in two stages, polling every 10 ms: first for the flag given to the server, then for a
  // real 200 from /health. Gives false after 10 seconds, so a server that never comes up fails the
  // set-up instead of hanging it.
  bool WaitServing() {
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
      if (running_) {
        httplib::Client client("127.0.0.1", options_.port);
        if (auto reply = client.Get("/health"); reply && reply->status == 200) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

 private:
  FabricServerOptions options_;
  // Atomic because the server is handed its address on one thread while WaitServing reads it on
  // another.
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Each test gets a fresh temporary directory, a runtime with one base per tenant, one document in
// kb_a, and one server of the kind under test. Set-up talks to the runtime directly; the helpers
// go through HTTP on port_ and name the acting user in the request body.
class TenantFoldersTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a mutable buffer, and dir_
    // is set only once the directory exists.
    std::string pattern = (fs::temp_directory_path() / "kr_tenant_folders_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    KnowledgeRuntimeConfig config;
    config.data_dir = (dir_ / "kb").string();
#ifdef KR_TENANT_FOLDERS_ON_POSTGRES
    config.kr_store_backend = "postgres";
    // A database of its own for each test, since both tests create bases with the same ids.
    config.postgres_dsn = PgTestCluster::Get().CreateDatabase();
    ASSERT_FALSE(config.postgres_dsn.empty());
#endif
    KnowledgeRuntimeDependencies deps;
    deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(16);
    runtime_ = CreateKnowledgeRuntime(config, std::move(deps));
    ASSERT_TRUE(runtime_->EnsureSchema().ok());
    for (const char* kb : {"kb_a", "kb_b"}) {
      CreateBaseRequest base;
      base.principal = PrincipalFromJson(std::string(kb) == "kb_a" ? kAlice : kBob);
      base.knowledge_base_id = kb;
      base.name = kb;
      ASSERT_TRUE(runtime_->CreateBase(base).ok());
    }
    IngestFileRequest ingest;
    ingest.principal = PrincipalFromJson(kAlice);
    ingest.knowledge_base_id = "kb_a";
    ingest.title = "Plan";
    // The text travels in the request, so this document needs no source file and no ingest root.
    ingest.content_override = "the secret plan of tenant a";
    KnowledgeStatusOr<IngestJob> job = runtime_->IngestFile(ingest);
    ASSERT_TRUE(job.ok()) << job.error.message;
    // Kept because a folder export names the document's file after this id.
    document_id_ = job.value.document_id;

    // As kr_sidecar sets them up: the inbox is an ingest and a pack root.
    const std::string inbox = (dir_ / "kb" / "inbox").string();
    // The inbox, drop and packs roots are divided by tenant: a path there has to lie under t_a or
    // t_b. The shared root is not, and the test puts a.krpack directly in it.
    std::vector<std::string> ingest_roots = {inbox, (dir_ / "drop").string()};
    std::vector<std::string> pack_roots = {inbox, (dir_ / "packs").string()};
    std::vector<std::string> shared_roots = {(dir_ / "common").string()};
    if (GetParam() == ServerKind::kSidecar) {
      KrHttpRouteOptions roots;
      roots.ingest_roots = ingest_roots;
      roots.pack_roots = pack_roots;
      roots.shared_roots = shared_roots;
      sidecar_ = std::make_unique<SidecarThread>(runtime_.get(), 0, "127.0.0.1", roots);
      ASSERT_TRUE(sidecar_->WaitServing());
      port_ = sidecar_->port();
    } else {
      FabricServerOptions options;
      options.queue_db_path = (dir_ / "queue" / "fabric_queue.sqlite").string();
      options.ingest_roots = ingest_roots;
      options.pack_roots = pack_roots;
      options.shared_roots = shared_roots;
      fabric_ = std::make_unique<FabricServerThread>(runtime_.get(), options);
      ASSERT_TRUE(fabric_->WaitServing());
      port_ = fabric_->port();
    }
  }

  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp, and only one of the two servers exists in a
    // test, hence the null check.
    if (sidecar_) {
      EXPECT_TRUE(sidecar_->Stop());
    }
    // Both servers hold a raw pointer to the runtime, so they go first, then the runtime, and the
    // directory with its files last.
    sidecar_.reset();
    fabric_.reset();
    runtime_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Folds every outcome into one JSON object that has "_status": 0 when no reply came, otherwise
  // the HTTP status. A body that is not a JSON object is kept as text, so "oops" with status 500
  // becomes {"_body": "oops", "_status": 500}.
  json Call(const std::string& path, const json& body) {
    httplib::Result reply = PostJson(port_, path, body.dump());
    if (!reply) return {{"_status", 0}};
    json parsed = json::parse(reply->body, nullptr, false);
    if (!parsed.is_object()) parsed = {{"_body", reply->body}};
    parsed["_status"] = reply->status;
    return parsed;
  }

  // `key` is "output_zip" or "output_dir" and selects the form of export that `path` is meant for.
  json Export(const json& who, const std::string& kb, const char* key, const fs::path& path,
              int64_t revision = 0) {
    return Call("/v1/packs/export", {{"principal", who},
                                     {"knowledge_base_id", kb},
                                     {key, path.string()},
                                     {"revision", revision}});
  }
  json Import(const json& who, const std::string& kb, const fs::path& pack) {
    return Call("/v1/packs/import",
                {{"principal", who}, {"knowledge_base_id", kb}, {"pack_dir", pack.string()}});
  }

  // A path-only ingest to its end: the error text, empty on success. The
  // ingest-queue server answers at once and its worker runs the job.
  std::string PathIngest(const json& who, const std::string& kb, const fs::path& path) {
    const json reply = Call("/v1/ingest", {{"principal", who},
                                           {"knowledge_base_id", kb},
                                           {"path", path.string()},
                                           {"title", "from a path"}});
    // A refusal before any job exists, including no reply at all, ends here with the server's
    // message or "refused".
    if (reply["_status"] != 200) return reply.value("message", "refused");
    if (GetParam() == ServerKind::kSidecar) return "";
    const std::string job_id = reply["value"]["id"];
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
      // Polls as the same principal that posted the ingest, every 20 ms for at most 20 seconds.
      const json job = Call("/v1/jobs/get", {{"principal", who}, {"job_id", job_id}})["value"];
      if (job["phase"] == "succeeded") return "";
      if (job["phase"] == "failed") return job.value("error", "failed");
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Running out of time counts as an error text, so a check for success fails on it.
    return "job did not finish";
  }

  size_t DocumentCount(const json& who, const std::string& kb) {
    return Call("/v1/documents/list", {{"principal", who}, {"knowledge_base_id", kb}})["value"]
        .size();
  }

  fs::path dir_;
  // Declared before the servers so that default destruction, in reverse order, would also end them
  // before the runtime.
  std::unique_ptr<IKnowledgeRuntime> runtime_;
  std::unique_ptr<SidecarThread> sidecar_;
  std::unique_ptr<FabricServerThread> fabric_;
  int port_ = 0;
  std::string document_id_;
};

// Alice exports three packs, Bob tries to read or overwrite them and is refused, Bob then does the
// same kinds of work in his own folders, and finally Alice's files and base are compared with what
// they were.
TEST_P(TenantFoldersTest, AnotherTenantCannotReachOrReplaceAPack) {
  const fs::path inbox = dir_ / "kb" / "inbox";
  const fs::path own_zip = inbox / "t_a" / "secret.krpack";
  const fs::path own_dir = dir_ / "packs" / "t_a" / "export";
  const fs::path shared_zip = dir_ / "common" / "a.krpack";
  // The order matters: the shared pack must be exported last, because the import near the end of
  // the test needs the latest export.
  for (const auto& [key, path] : std::vector<std::pair<const char*, fs::path>>{
           {"output_zip", own_zip}, {"output_dir", own_dir}, {"output_zip", shared_zip}}) {
    const json exported = Export(kAlice, "kb_a", key, path);
    ASSERT_EQ(exported["_status"], 200) << exported.dump();
  }
  const std::string zip_bytes = ReadFile(own_zip);
  const std::string shared_bytes = ReadFile(shared_zip);
  // Checked to exist, so that Bob's later ingest of this path cannot fail merely because the file
  // is absent.
  const fs::path exported_document = own_dir / "documents" / (document_id_ + ".txt");
  ASSERT_TRUE(fs::exists(exported_document));

  // The request is stored as a function so that it is sent inside the loop, under its label, and
  // not while the table is being built.
  struct Refusal {
    const char* label;
    std::function<json()> call;
    const char* message;
  };
  // Two barriers are covered. Paths outside Bob's folders are refused by location;
  // inbox/t_b/../planted starts with his folder but resolves to inbox/planted. Paths in the shared
  // root are open to both tenants, so there the pack's tenant stops the import and the existing
  // file stops the export.
  const Refusal refusals[] = {
      {"import A's inbox pack", [&] { return Import(kBob, "", own_zip); },
       "path outside the server's roots"},
      {"import A's folder export", [&] { return Import(kBob, "kb_b", own_dir); },
       "path outside the server's roots"},
      {"import A's pack from a shared root", [&] { return Import(kBob, "", shared_zip); },
       "tenant mismatch"},
      {"export over A's pack", [&] { return Export(kBob, "kb_b", "output_zip", own_zip, 999); },
       "path outside the server's roots"},
      {"export over A's shared pack",
       [&] { return Export(kBob, "kb_b", "output_zip", shared_zip, 999); }, "output_zip exists"},
      {"export into A's folder",
       [&] { return Export(kBob, "kb_b", "output_dir", inbox / "t_a" / "planted"); },
       "path outside the server's roots"},
      {"export beside the tenants' folders",
       [&] { return Export(kBob, "kb_b", "output_dir", inbox / "planted"); },
       "path outside the server's roots"},
      {"export climbing out of its folder",
       [&] { return Export(kBob, "kb_b", "output_dir", inbox / "t_b" / ".." / "planted"); },
       "path outside the server's roots"},
      {"export outside every root",
       [&] { return Export(kBob, "kb_b", "output_dir", dir_ / "planted"); },
       "path outside the server's roots"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    const json reply = r.call();
    EXPECT_EQ(reply["_status"], 400) << reply.dump();
    EXPECT_EQ(reply["message"], r.message);
  }
  // Path ingests of A's exported text, from A's folder and the shared one.
  EXPECT_NE(PathIngest(kBob, "kb_b", exported_document), "");
  // A real file that Alice ingests successfully at the end, which shows that Bob's refusal comes
  // from who asks.
  WriteFile(dir_ / "drop" / "t_a" / "own.txt", "words tenant a dropped for itself");
  EXPECT_NE(PathIngest(kBob, "kb_b", dir_ / "drop" / "t_a" / "own.txt"), "");
  // Must run before Bob's own ingest below, which adds a document to kb_b.
  EXPECT_EQ(DocumentCount(kBob, "kb_b"), 0u);

  // B's own folders work as A's do.
  EXPECT_EQ(Export(kBob, "kb_b", "output_zip", inbox / "t_b" / "mine.krpack", 999)["_status"], 200);
  // The counterpart of the refused ingest: same root, same call, only the tenant folder differs.
  WriteFile(dir_ / "drop" / "t_b" / "own.txt", "words tenant b dropped for itself");
  EXPECT_EQ(PathIngest(kBob, "kb_b", dir_ / "drop" / "t_b" / "own.txt"), "");

  // A's packs and base are as they were, and A's own pack still applies.
  EXPECT_EQ(ReadFile(own_zip), zip_bytes);
  EXPECT_EQ(ReadFile(shared_zip), shared_bytes);
  EXPECT_FALSE(fs::exists(inbox / "t_a" / "planted"));
  // Covers two attempts, the direct one and the one through t_b/.., since both lead to this
  // location.
  EXPECT_FALSE(fs::exists(inbox / "planted"));
  EXPECT_FALSE(fs::exists(dir_ / "planted"));
  // (The shared copy is A's latest export; the earlier ones are stale now.)
  const json again = Import(kAlice, "kb_a", shared_zip);
  ASSERT_EQ(again["_status"], 200) << again.dump();
  // The pack's single document is already in kb_a, so it is skipped and not imported a second
  // time.
  EXPECT_EQ(again["value"]["skipped"], 1);
  EXPECT_EQ(again["value"]["imported"], 0);
  EXPECT_EQ(again["value"]["unread_files"], json::array());
  // Counted before the next ingest, which gives kb_a a second document.
  EXPECT_EQ(DocumentCount(kAlice, "kb_a"), 1u);
  EXPECT_EQ(PathIngest(kAlice, "kb_a", dir_ / "drop" / "t_a" / "own.txt"), "");
  // Only kb_b may be listed: a refused import must not have left a new base in Bob's tenant.
  const json bob_bases = Call("/v1/bases/list", {{"principal", kBob}})["value"];
  ASSERT_EQ(bob_bases.size(), 1u) << bob_bases.dump();
  EXPECT_EQ(bob_bases[0]["id"], "kb_b");
}

#ifdef KR_TENANT_FOLDERS_ON_POSTGRES
#define KR_TENANT_FOLDERS_STORE BothServersOnPostgres
#else
#define KR_TENANT_FOLDERS_STORE BothServersOnSqlite
#endif
// Runs each test once per server. The function supplies the last part of the test name, which
// gtest requires to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(KR_TENANT_FOLDERS_STORE, TenantFoldersTest,
                         ::testing::Values(ServerKind::kSidecar, ServerKind::kFabric),
                         [](const ::testing::TestParamInfo<ServerKind>& kind) {
                           return kind.param == ServerKind::kSidecar ? "Sidecar" : "Fabric";
                         });

}  // namespace
}  // namespace vexa::modules::knowledge::testing
