// Store choice, connection strings, schema set-up, the mode switch and the
// process-wide shared runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ondrik/platform/process.h"
#include "runtime_fakes.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/runtime/store_backend.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;

TEST(StoreBackendChoice, NamesNormaliseAndSelectPostgresOnlyForItsTwoSpellings) {
  struct Case {
    std::string name;
    std::string normalised;
    bool postgres;
  };
  const Case cases[] = {
      {"postgresql", "postgres", true},
      {"PostgreSQL", "postgres", true},
      {"POSTGRESQL", "postgres", true},
      {"postgres", "postgres", true},
      {"PoStGrEs", "postgres", true},
      {"SQLite", "sqlite", false},
      {"sqlite", "sqlite", false},
      {"", "", false},
      {"Foo", "foo", false},
      {" postgres", " postgres", false},
      {"postgres ", "postgres ", false},
      {"postgresql ", "postgresql ", false},
      {"pg", "pg", false},
      {"P\xC3\x96STGRES", "p\xC3\x96stgres", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeStoreBackend(c.name), c.normalised) << "[" << c.name << "]";
    EXPECT_EQ(IsPostgresStoreBackend(c.name), c.postgres) << "[" << c.name << "]";
  }
}

TEST(StoreBackendChoice, ResolvePostgresDsnTable) {
  struct Case {
    const char* label;
    std::string dsn, host, user, password, db;
    int32_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"dsn wins", "host=a dbname=b", "h", "u", "p", "d", 5432, "host=a dbname=b"},
      {"dsn kept byte for byte", "postgresql://a@b:1/c?x=%20", "", "", "", "", 5432,
       "postgresql://a@b:1/c?x=%20"},
      {"parts", "", "db.local", "kb", "secret", "knowledge", 5432,
       "postgresql://kb:secret@db.local:5432/knowledge"},
      {"no password, no colon", "", "h", "u", "", "d", 6543, "postgresql://u@h:6543/d"},
      {"no database", "", "h", "u", "p", "", 5432, ""},
      {"no host", "", "", "u", "p", "d", 5432, ""},
      {"no user", "", "h", "", "p", "d", 5432, ""},
      {"at sign in password", "", "h", "u", "p@evil.example", "d", 5432,
       "postgresql://u:p%40evil.example@h:5432/d"},
      {"every reserved character", "", "h", "a:b", ":@/?#% ", "my db/x", 5432,
       "postgresql://a%3Ab:%3A%40%2F%3F%23%25%20@h:5432/my%20db%2Fx"},
      {"other bytes unchanged", "", "h", "\xC3\xBC-user_1.x", "p+w=d!", "db~", 1,
       "postgresql://\xC3\xBC-user_1.x:p+w=d!@h:1/db~"},
  };
  for (const Case& c : cases) {
    KnowledgeRuntimeConfig config;
    config.postgres_dsn = c.dsn;
    config.postgres_host = c.host;
    config.postgres_user = c.user;
    config.postgres_password = c.password;
    config.postgres_db = c.db;
    config.postgres_port = c.port;
    EXPECT_EQ(ResolvePostgresDsn(config), c.expected) << c.label;
  }
}

TEST(StoreBackendChoice, MakeKrStoreBuildsTheSqliteStoreClosed) {
  KnowledgeRuntimeConfig config;
  config.kr_store_backend = "SQLITE";
  std::unique_ptr<IKrStore> store = MakeKrStore(config);
  ASSERT_NE(dynamic_cast<SqliteKrStore*>(store.get()), nullptr);
  EXPECT_FALSE(store->FtsAvailable());
  const KnowledgeStatusOr<std::vector<KnowledgeBase>> listed = store->ListBases("t", false);
  EXPECT_FALSE(listed.ok());

  config.kr_store_backend = "PostgreSQL";
  store = MakeKrStore(config);
  EXPECT_EQ(dynamic_cast<SqliteKrStore*>(store.get()), nullptr);
}

TEST(RuntimeSchema, CreatesDataFolderInboxBlobsAndDatabase) {
  ScratchFolder scratch;
  const fs::path data_dir = scratch.path() / "deep" / "kb";
  KnowledgeRuntimeImpl runtime(ConfigFor(data_dir), KnowledgeRuntimeDependencies());
  EXPECT_FALSE(fs::exists(data_dir)) << "creation touches no file";

  ASSERT_TRUE(runtime.EnsureSchema().ok());
  EXPECT_TRUE(fs::is_directory(data_dir / "inbox"));
  EXPECT_TRUE(fs::is_directory(data_dir / "blobs"));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "edge.sqlite"));
  EXPECT_EQ(KnowledgeRuntimeTestAccess::Config(runtime).inbox_dir, (data_dir / "inbox").string());
}

TEST(RuntimeSchema, OperationsBeforeSchemaFailAsAClosedStore) {
  ScratchFolder scratch;
  KnowledgeRuntimeImpl runtime(ConfigFor(scratch.path()), KnowledgeRuntimeDependencies());
  CreateBaseRequest request;
  request.principal = MakePrincipal("t1", "u1");
  request.name = "early";
  const KnowledgeStatusOr<KnowledgeBase> created = runtime.CreateBase(request);
  EXPECT_EQ(created.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_NE(created.error.message.find("InsertBase"), std::string::npos) << created.error.message;
  EXPECT_NE(created.error.message.find("no db"), std::string::npos) << created.error.message;
  EXPECT_EQ(runtime.Metrics().at("kr_bases_created"), 0);
}

TEST(RuntimeSchema, SecondCallReopensAndKeepsTheFirstInbox) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path() / "kb");
  config.inbox_dir = (scratch.path() / "my inbox").string();
  KnowledgeRuntimeImpl runtime(config, KnowledgeRuntimeDependencies());
  ASSERT_TRUE(runtime.EnsureSchema().ok());
  EXPECT_TRUE(fs::is_directory(scratch.path() / "my inbox"));
  EXPECT_FALSE(fs::exists(scratch.path() / "kb" / "inbox"));

  CreateBaseRequest request;
  request.principal = MakePrincipal("t1", "u1");
  request.name = "kept";
  const KnowledgeStatusOr<KnowledgeBase> created = runtime.CreateBase(request);
  ASSERT_TRUE(created.ok());

  ASSERT_TRUE(runtime.EnsureSchema().ok());
  EXPECT_EQ(KnowledgeRuntimeTestAccess::Config(runtime).inbox_dir, config.inbox_dir);
  EXPECT_TRUE(runtime.GetBase(created.value.id, request.principal).ok())
      << "the reopened store sees the rows of the first";
}

TEST(RuntimeSchema, DataDirThatIsAFileFailsWithTheStoreError) {
  ScratchFolder scratch;
  const fs::path file = scratch.path() / "not_a_folder";
  std::ofstream(file) << "x";
  KnowledgeRuntimeImpl runtime(ConfigFor(file), KnowledgeRuntimeDependencies());
  const KnowledgeStatusOr<void> schema = runtime.EnsureSchema();
  EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(schema.error.message.rfind("sqlite3_open: ", 0), 0u) << schema.error.message;
}

TEST(RuntimeSchema, PostgresBackendNeedsAConnectionAndCreatesNoFolder) {
  ScratchFolder scratch;
  KnowledgeRuntimeConfig config = ConfigFor(scratch.path() / "kb");
  config.kr_store_backend = "PostgreSQL";
  config.postgres_host = "db.invalid";
  config.postgres_user = "kb";
  {
    KnowledgeRuntimeImpl runtime(config, KnowledgeRuntimeDependencies());
    const KnowledgeStatusOr<void> schema = runtime.EnsureSchema();
    EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(schema.error.message,
              "knowledge_runtime.postgres_dsn (or postgres_host/user/db) required");
  }
  config.postgres_db = "knowledge";
  config.postgres_password = "s3cret@x";
  KnowledgeRuntimeImpl runtime(config, KnowledgeRuntimeDependencies());
  const KnowledgeStatusOr<void> schema = runtime.EnsureSchema();
  // A server that cannot be reached is an outage the host may retry.
  EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_TRUE(schema.error.retryable);
  EXPECT_EQ(schema.error.message.rfind("postgres open: ", 0), 0u) << schema.error.message;
  EXPECT_EQ(schema.error.message.find("s3cret"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path() / "kb"));
  EXPECT_EQ(runtime.Metrics().at("kr_store_backend"), "postgres");
  EXPECT_EQ(runtime.Metrics().at("kr_fts_available"), false);
}

TEST(RuntimeSchema, EmptyDataDirUsesTheWorkingFolder) {
  ScratchFolder scratch;
  ondrik::platform::SpawnOptions options;
  options.argv = {KR_RUNTIME_CHILD};
  options.working_dir = scratch.path().string();
  ondrik::platform::SpawnResult child = ondrik::platform::Spawn(options);
  ASSERT_TRUE(child.ok()) << child.error;
  const std::optional<ondrik::platform::ExitStatus> status = child.process.Wait(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ShellCode(), 0);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "inbox"));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "blobs"));
  EXPECT_TRUE(fs::is_regular_file(scratch.path() / "edge.sqlite"));
}

TEST(RuntimeHost, ModeSwitchTable) {
  LoopbackPeer peer(PeerReply::kJsonOkTrue);
  struct Case {
    std::string mode;
    bool client;
  };
  const Case cases[] = {{"SIDECAR", true},   {"Fabric", true},    {"sidecar", true},
                        {"fAbRiC", true},    {"embedded", false}, {"", false},
                        {" sidecar", false}, {"sidecar ", false}, {"side car", false},
                        {"EMBEDDED", false}};
  for (const Case& c : cases) {
    ScratchFolder scratch;
    KnowledgeRuntimeConfig config = ConfigFor(scratch.path());
    config.runtime_mode = c.mode;
    config.sidecar_url = peer.Url();
    auto client = std::make_shared<IdleEmbeddingClient>();
    std::unique_ptr<IKnowledgeRuntime> runtime =
        CreateKnowledgeRuntimeHost(config, DepsWith(client));
    ASSERT_NE(runtime, nullptr) << c.mode;
    const bool in_process = dynamic_cast<KnowledgeRuntimeImpl*>(runtime.get()) != nullptr;
    EXPECT_EQ(in_process, !c.client) << "[" << c.mode << "]";
    EXPECT_EQ(client.use_count(), c.client ? 1 : 2) << "[" << c.mode << "] dependencies";
    EXPECT_EQ(runtime->AbiVersion(), 1);
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "[" << c.mode << "] no I/O";
  }
  EXPECT_TRUE(peer.Requests().empty()) << "AbiVersion and construction send nothing";
}

class SharedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ShutdownSharedKnowledgeRuntime(); }
  void TearDown() override { ShutdownSharedKnowledgeRuntime(); }
  ScratchFolder scratch_;
};

TEST_F(SharedRuntimeTest, GetIsNullBeforeEnsureAndAfterShutdown) {
  EXPECT_EQ(GetSharedKnowledgeRuntime(), nullptr);
  ShutdownSharedKnowledgeRuntime();  // nothing to do
  IKnowledgeRuntime* runtime =
      EnsureSharedKnowledgeRuntime(ConfigFor(scratch_.path()), KnowledgeRuntimeDependencies());
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(GetSharedKnowledgeRuntime(), runtime);
  ResetSharedKnowledgeRuntimeForTests();
  EXPECT_EQ(GetSharedKnowledgeRuntime(), nullptr);
}

TEST_F(SharedRuntimeTest, TwoThreadsGetOneRuntime) {
  auto client = std::make_shared<IdleEmbeddingClient>();
  const KnowledgeRuntimeConfig config = ConfigFor(scratch_.path());
  IKnowledgeRuntime* seen[2] = {nullptr, nullptr};
  std::atomic<int> ready{0};
  auto call = [&](int i) {
    KnowledgeRuntimeDependencies deps = DepsWith(client);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    seen[i] = EnsureSharedKnowledgeRuntime(config, std::move(deps));
  };
  std::thread a(call, 0);
  std::thread b(call, 1);
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(client.use_count(), 2) << "one runtime holds the client; the other call released it";
}

TEST_F(SharedRuntimeTest, EnsureAfterShutdownBuildsAFreshRuntime) {
  IKnowledgeRuntime* first =
      EnsureSharedKnowledgeRuntime(ConfigFor(scratch_.path()), KnowledgeRuntimeDependencies());
  ASSERT_NE(first, nullptr);
  CreateBaseRequest request;
  request.principal = MakePrincipal("t1", "u1");
  request.name = "counted";
  ASSERT_TRUE(first->CreateBase(request).ok());
  EXPECT_EQ(first->Metrics().at("kr_bases_created"), 1);

  ShutdownSharedKnowledgeRuntime();
  auto held = std::make_shared<IdleEmbeddingClient>();
  IKnowledgeRuntime* second =
      EnsureSharedKnowledgeRuntime(ConfigFor(scratch_.path()), DepsWith(held));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Metrics().at("kr_bases_created"), 0);
  EXPECT_EQ(held.use_count(), 2);

  auto ignored = std::make_shared<IdleEmbeddingClient>();
  KnowledgeRuntimeConfig other = ConfigFor(scratch_.path() / "elsewhere");
  EXPECT_EQ(EnsureSharedKnowledgeRuntime(other, DepsWith(ignored)), second);
  EXPECT_EQ(ignored.use_count(), 1) << "a later Ensure releases its dependencies";
  EXPECT_FALSE(fs::exists(scratch_.path() / "elsewhere")) << "its configuration is not read";
  ShutdownSharedKnowledgeRuntime();
  EXPECT_EQ(held.use_count(), 1) << "shutdown destroys the runtime";
}

TEST_F(SharedRuntimeTest, FailedSchemaLeavesNoSharedRuntime) {
  const fs::path file = scratch_.path() / "file";
  std::ofstream(file) << "x";
  auto client = std::make_shared<IdleEmbeddingClient>();
  EXPECT_EQ(EnsureSharedKnowledgeRuntime(ConfigFor(file), DepsWith(client)), nullptr);
  EXPECT_EQ(GetSharedKnowledgeRuntime(), nullptr);
  EXPECT_EQ(client.use_count(), 1) << "the failed runtime was destroyed";
  EXPECT_NE(EnsureSharedKnowledgeRuntime(ConfigFor(scratch_.path()), {}), nullptr)
      << "a later call tries again";
}

TEST_F(SharedRuntimeTest, SidecarModeDependsOnTheServersAnswer) {
  struct Case {
    const char* label;
    std::optional<PeerReply> reply;  // nothing: a closed port
    bool shared;
  };
  const Case cases[] = {{"ok true", PeerReply::kJsonOkTrue, true},
                        {"ok false", PeerReply::kJsonOkFalse, false},
                        {"closed port", std::nullopt, false}};
  for (const Case& c : cases) {
    std::unique_ptr<LoopbackPeer> peer;
    KnowledgeRuntimeConfig config = ConfigFor(scratch_.path() / "unused");
    config.runtime_mode = "Sidecar";
    config.sidecar_timeout_ms = 2000;
    if (c.reply) {
      peer = std::make_unique<LoopbackPeer>(*c.reply);
      config.sidecar_url = peer->Url("/kb/");
    } else {
      config.sidecar_url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    }
    IKnowledgeRuntime* runtime = EnsureSharedKnowledgeRuntime(config, {});
    EXPECT_EQ(runtime != nullptr, c.shared) << c.label;
    EXPECT_EQ(GetSharedKnowledgeRuntime(), runtime) << c.label;
    if (peer) {
      const std::vector<ReceivedRequest> requests = peer->Requests();
      ASSERT_EQ(requests.size(), 1u) << c.label;
      EXPECT_EQ(requests[0].path, "/kb/v1/ensure_schema");
      EXPECT_EQ(requests[0].body, "{}");
      EXPECT_EQ(requests[0].content_type, "application/json");
    }
    EXPECT_FALSE(fs::exists(scratch_.path() / "unused")) << c.label;
    ShutdownSharedKnowledgeRuntime();
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
