// The in-process runtime on the PostgreSQL store of the test cluster: a base
// made, a Markdown file ingested, an R0 retrieval scored, the base deleted;
// the connection's password kept out of every log line, error and metric; a
// base id in use refused without SQL text; and ingesting processes killed
// at random moments leave no ghosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <random>
#include <thread>

#include "ingest_crash_rounds.h"
#include "pg_test_cluster.h"
#include "retrieval_test_support.h"
#include "vexa/modules/knowledge/core/runtime.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::BagOfWordsEmbeddingClient;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PgTestCluster;
using testing::Request;
using ::testing::StartsWith;

// Two sections with little wording in common: the query "boiler service" used below can match the
// first, while "boiler" does not occur in the gutter section at all.
constexpr const char* kNotes =
    "# Boilers\n\n"
    "The boiler in the basement is serviced every autumn. A service visit checks the burner, "
    "the flue and the pressure gauge, and the engineer leaves a signed report on the door.\n\n"
    "# Gutters\n\n"
    "Gutters are cleared of leaves twice a year, in spring and after the last leaves fall. A "
    "blocked gutter soaks the wall below it and shows as a damp patch inside.\n";

// Gives each test its own directory and taps the process-wide default logger. That logger outlives
// the fixture, so whatever SetUp changes on it has to be undone in TearDown.
class RuntimePostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random draws go into the directory name, so test processes running side by side on one
    // machine are unlikely to share data.
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("kr_runtime_pg_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // Every log line of the runtime and the store, at every level.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    // The old level must be read before trace is set below, or TearDown would restore trace and
    // leave the tests that follow just as noisy.
    previous_level_ = spdlog::default_logger()->level();
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::default_logger()->set_level(spdlog::level::trace);
  }
  void TearDown() override {
    auto& sinks = spdlog::default_logger()->sinks();
    // The shared logger holds its own reference to the sink, so without this erase each test would
    // leave one more sink collecting lines.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::default_logger()->set_level(previous_level_);
    // The error_code overload keeps a failed delete from throwing out of TearDown; leftover files
    // do not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Leaves the connection settings empty: each test adds either a DSN or the separate host, port,
  // user and password fields. The backend is spelled "PostgreSQL" here and "postgresql" in the
  // crash test, and the metric reports "postgres", so the spelling must not matter.
  KnowledgeRuntimeConfig Config() const {
    KnowledgeRuntimeConfig config;
    config.data_dir = (dir_ / "kb").string();
    config.kr_store_backend = "PostgreSQL";
    return config;
  }

  // Joins what the ring still holds. Past 4096 lines the oldest are dropped, so a test that logs
  // more than that is checked on its latest lines alone.
  std::string Logged() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

  fs::path dir_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

TEST_F(RuntimePostgresTest, IngestRetrieveAndDeleteABase) {
  KnowledgeRuntimeConfig config = Config();
  config.postgres_dsn = PgTestCluster::Get().CreateDatabase();
  ASSERT_FALSE(config.postgres_dsn.empty());
  // Skips the 9 characters of "password=" and takes the next 32. This relies on the cluster's
  // password being at least that long: with a shorter one the text would run on into the rest of
  // the DSN, and the checks at the end would pass without testing anything.
  const std::string password =
      config.postgres_dsn.substr(config.postgres_dsn.find("password=") + 9, 32);
  ::testing::internal::CaptureStderr();
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<BagOfWordsEmbeddingClient>(32);
  auto runtime = CreateKnowledgeRuntime(config, std::move(deps));
  auto schema = runtime->EnsureSchema();
  ASSERT_TRUE(schema.ok()) << schema.error.message;
  EXPECT_EQ(runtime->Metrics().at("kr_store_backend"), "postgres");
  EXPECT_EQ(runtime->Metrics().at("kr_fts_available"), true);

  CreateBaseRequest create;
  // The Request helper is used just for the principal it builds for tenant t1; its query text "x"
  // is dropped.
  create.principal = Request("t1", "x").principal;
  create.name = "House";
  create.visibility = "tenant";
  create.knowledge_base_id = "kb1";
  ASSERT_TRUE(runtime->CreateBase(create).ok());

  IngestFileRequest ingest;
  ingest.principal = create.principal;
  ingest.knowledge_base_id = "kb1";
  ingest.path = "house.md";
  ingest.title = "House notes";
  // The text is handed over directly, so no house.md has to exist on disk.
  ingest.content_override = kNotes;
  const auto job = runtime->IngestFile(ingest);
  ASSERT_TRUE(job.ok()) << job.error.message;
  EXPECT_EQ(job.value.phase, "succeeded");
  EXPECT_GE(job.value.chunk_count, 1);

  RetrieveRequest retrieve = Request("t1", "boiler service");
  retrieve.strategy = "R0";
  // A threshold just above zero, so that a weak but real match is still returned and the score
  // check below has something to look at.
  retrieve.min_score = 0.0001;
  const auto answer = runtime->Retrieve(retrieve);
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  // This has to be an ASSERT, because the next lines read element 0.
  ASSERT_FALSE(answer.value.evidence.empty());
  EXPECT_THAT(answer.value.evidence[0].text, HasSubstr("boiler"));
  EXPECT_GT(answer.value.evidence[0].score, 0.0);

  DeleteBaseRequest remove;
  remove.principal = create.principal;
  remove.knowledge_base_id = "kb1";
  const auto deleted = runtime->DeleteBase(remove);
  ASSERT_TRUE(deleted.ok()) << deleted.error.message;
  // Asks the database itself rather than the runtime. The database was created for this test, so a
  // count of 0 means that no chunk of any base is left.
  EXPECT_THAT(PgTestCluster::Column(config.postgres_dsn, "SELECT COUNT(*) FROM chunk"),
              ::testing::ElementsAre("0"));

  // The metrics are taken while the runtime still exists. It is then destroyed before the captured
  // stderr is read, so that anything written during shutdown is searched as well.
  const std::string metrics = runtime->Metrics().dump();
  runtime.reset();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(Logged(), Not(HasSubstr(password)));
  EXPECT_THAT(stderr_text, Not(HasSubstr(password)));
  EXPECT_THAT(metrics, Not(HasSubstr(password)));
}

// The server cuts the runtime's connections (as a restart or an outage
// would): every answer until the store is back is a retryable
// "unavailable" error, never an empty success nor a refusal, and the
// runtime recovers on its own once the server takes connections again.
TEST_F(RuntimePostgresTest, ACutConnectionIsARetryableOutageNotARefusalOrNoResults) {
  KnowledgeRuntimeConfig config = Config();
  config.postgres_dsn = PgTestCluster::Get().CreateDatabase();
  ASSERT_FALSE(config.postgres_dsn.empty());
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<BagOfWordsEmbeddingClient>(32);
  auto runtime = CreateKnowledgeRuntime(config, std::move(deps));
  ASSERT_TRUE(runtime->EnsureSchema().ok());
  CreateBaseRequest create;
  create.principal = Request("t1", "x").principal;
  create.name = "House";
  create.visibility = "tenant";
  create.knowledge_base_id = "kb1";
  ASSERT_TRUE(runtime->CreateBase(create).ok());
  IngestFileRequest ingest;
  ingest.principal = create.principal;
  ingest.knowledge_base_id = "kb1";
  ingest.path = "house.md";
  ingest.title = "House notes";
  ingest.content_override = kNotes;
  ASSERT_TRUE(runtime->IngestFile(ingest).ok());
  RetrieveRequest retrieve = Request("t1", "boiler service");
  retrieve.strategy = "R0";
  retrieve.min_score = 0.0001;

  // Ends every other session on this test's database. The session running the query is left out so
  // that it can finish, and databases of other tests are not touched.
  const auto cut = [&] {
    PgTestCluster::Exec(config.postgres_dsn,
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  };
  struct Outcome {
    int outages = 0;
    bool recovered = false;
  };
  // Calls up to five times with no pause and stops at the first success. Two failures and then a
  // success give outages = 2 and recovered = true, which passes. A success at the first call fails
  // the test, since the cut was not noticed, and so do five failures in a row.
  const auto expect_outage_then_recovery = [](const char* what, auto&& call) {
    Outcome outcome;
    for (int attempt = 0; attempt < 5 && !outcome.recovered; ++attempt) {
      const KnowledgeError error = call();
      if (error.ok()) {
        outcome.recovered = true;
        break;
      }
      ++outcome.outages;
      EXPECT_EQ(error.code, KnowledgeErrorCode::kUnavailable) << what << ": " << error.message;
      EXPECT_TRUE(error.retryable) << what << ": " << error.message;
    }
    EXPECT_GE(outcome.outages, 1) << what;
    EXPECT_TRUE(outcome.recovered) << what;
  };

  cut();
  expect_outage_then_recovery("retrieve", [&] {
    const auto answer = runtime->Retrieve(retrieve);
    // A success must carry the evidence: an outage never reads as no results.
    if (answer.ok()) {
      EXPECT_FALSE(answer.value.evidence.empty());
    }
    return answer.error;
  });
  // The retrieve loop ended on working connections, so they have to be cut again for the ingest to
  // meet an outage.
  cut();
  // Path and text both differ from the house.md already indexed, so the call has new work to do.
  // The retries send this same request unchanged.
  ingest.path = "house2.md";
  ingest.content_override = std::string(kNotes) + "\n# Roof\n\nThe roof tiles were checked.\n";
  expect_outage_then_recovery("ingest", [&] { return runtime->IngestFile(ingest).error; });
}

// Holds the first embedding batch until released: an ingest that stays in
// one phase for as long as a test likes.
class HeldEmbeddingClient : public IKrEmbeddingClient {
 public:
  // Single embeddings pass straight through; they are neither held nor counted.
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override {
    return inner_.Embed(request);
  }
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override {
    // The increment returns the old value atomically, so exactly one caller sees 0 even when
    // batches arrive together. That matters because each promise can be fulfilled, and its future
    // taken, just once.
    if (calls_++ == 0) {
      // Must come before the wait: the test releases the batch after it has seen this signal, so
      // the reverse order would block both sides for good.
      entered.set_value();
      release.get_future().wait();
    }
    return inner_.EmbedBatch(requests);
  }
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::atomic<int> calls_{0};
  BagOfWordsEmbeddingClient inner_{32};
};

// Two runtimes on one PostgreSQL database: the first holds an ingest in
// its embedding phase for longer than the clean-up's staleness while the
// second ingests again and again (each run cleaning up). The live ingest
// keeps stamping its job, so it ends "succeeded" and indexed.
TEST_F(RuntimePostgresTest, ALongIngestSurvivesTheCleanUpsOfAnotherRuntime) {
  KnowledgeRuntimeConfig config = Config();
  config.postgres_dsn = PgTestCluster::Get().CreateDatabase();
  ASSERT_FALSE(config.postgres_dsn.empty());
  // The test keeps its own pointer to the client, because it has to signal through it after the
  // runtime has been given the dependencies.
  auto held = std::make_shared<HeldEmbeddingClient>();
  KnowledgeRuntimeDependencies first_deps;
  first_deps.embedding_client = held;
  auto first = CreateKnowledgeRuntime(config, std::move(first_deps));
  ASSERT_TRUE(first->EnsureSchema().ok());
  KnowledgeRuntimeDependencies second_deps;
  second_deps.embedding_client = std::make_shared<BagOfWordsEmbeddingClient>(32);
  auto second = CreateKnowledgeRuntime(config, std::move(second_deps));
  ASSERT_TRUE(second->EnsureSchema().ok());
  CreateBaseRequest create;
  create.principal = Request("t1", "x").principal;
  create.name = "House";
  create.knowledge_base_id = "kb1";
  ASSERT_TRUE(first->CreateBase(create).ok());

  IngestFileRequest ingest;
  ingest.principal = create.principal;
  ingest.knowledge_base_id = "kb1";
  ingest.path = "long.md";
  ingest.content_override = kNotes;
  // The async policy is required: a deferred task would not start until get(), and the wait on the
  // next line would never end. The lambda reads ingest by reference from another thread, so ingest
  // must stay unchanged until the run is done; the loop below works on copies.
  auto long_run = std::async(std::launch::async, [&] { return first->IngestFile(ingest); });
  held->entered.get_future().wait();
  // This span has to stay longer than the staleness limit of the clean-up. If that limit is raised
  // beyond it, the test still passes but no longer proves anything.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int others = 0;
  while (std::chrono::steady_clock::now() < until) {
    IngestFileRequest other = ingest;
    // A fresh path and text each round, so that every round adds a document of its own and the
    // final count can be worked out.
    other.path = "other" + std::to_string(others) + ".md";
    other.content_override = "another runtime's note number " + std::to_string(others);
    const auto job = second->IngestFile(other);
    // Deliberately not an ASSERT: returning from here would leave the held batch unreleased, and
    // the destructor of the async future would then wait forever.
    EXPECT_TRUE(job.ok()) << job.error.message;
    ++others;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  held->release.set_value();
  const auto done = long_run.get();
  ASSERT_TRUE(done.ok()) << done.error.message;
  EXPECT_EQ(done.value.phase, "succeeded");
  // Listed through the second runtime, which shows that the document finished by the first is
  // visible to others through the shared store.
  ListDocumentsRequest list;
  list.principal = create.principal;
  list.knowledge_base_id = "kb1";
  const auto documents = second->ListDocuments(list);
  ASSERT_TRUE(documents.ok()) << documents.error.message;
  // Without this flag the test could pass with the long document missing, since the checks inside
  // the loop would simply not run.
  bool found = false;
  for (const DocumentInfo& document : documents.value) {
    if (document.document_id != done.value.document_id) continue;
    found = true;
    EXPECT_EQ(document.status, "indexed");
    // The clean-ups must have spared the stored file as well as the database row.
    EXPECT_TRUE(fs::exists(document.uri)) << document.uri;
  }
  EXPECT_TRUE(found);
  // One document per round plus the long one: 15 rounds must give 16.
  EXPECT_EQ(documents.value.size(), static_cast<size_t>(others + 1));
}

TEST_F(RuntimePostgresTest, AWrongPasswordAppearsNowhere) {
  const std::string secret = "Distinct1ve-Pa55word";
  const std::string admin = PgTestCluster::Get().admin_dsn();
  ASSERT_FALSE(admin.empty());
  const auto port_at = admin.find("port=");
  KnowledgeRuntimeConfig config = Config();
  config.postgres_host = "127.0.0.1";
  // Cuts out the digits between "port=" (5 characters) and the next space. In "host=h port=5433
  // user=u" port_at is 7 and the space is at 16, so 16 - 7 - 5 = 4 characters are taken from
  // position 12: "5433". If the port comes last, the length becomes huge and substr stops at the
  // end of the string.
  config.postgres_port =
      std::stoi(admin.substr(port_at + 5, admin.find(' ', port_at) - port_at - 5));
  config.postgres_user = "kr_admin";
  config.postgres_db = "postgres";
  // The variants add a space, "@" and "/", which have a meaning of their own in connection
  // strings. The checks look for the shared fragment "Pa55word", so a password that is cut or
  // quoted differently is still found.
  for (const std::string& password : {secret, secret + " with spaces", secret + "@x/y"}) {
    SCOPED_TRACE(password);
    config.postgres_password = password;
    ::testing::internal::CaptureStderr();
    auto runtime = CreateKnowledgeRuntime(config, KnowledgeRuntimeDependencies());
    const auto schema = runtime->EnsureSchema();
    // A refused login is reported as kInternal, unlike the cut connections above, which must be
    // kUnavailable.
    EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kInternal);
    // The prefix proves that the failure came from opening the store, so the password searches run
    // on the error they are meant for.
    EXPECT_THAT(schema.error.message, StartsWith("postgres open: "));
    EXPECT_THAT(schema.error.message, Not(HasSubstr("Pa55word")));
    const std::string metrics = runtime->Metrics().dump();
    runtime.reset();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("Pa55word")));
    EXPECT_THAT(metrics, Not(HasSubstr("Pa55word")));
    EXPECT_THAT(Logged(), Not(HasSubstr("Pa55word")));
  }
}

TEST_F(RuntimePostgresTest, ABaseIdInUseIsAConflictWithoutSqlText) {
  KnowledgeRuntimeConfig config = Config();
  config.postgres_dsn = PgTestCluster::Get().CreateDatabase();
  ASSERT_FALSE(config.postgres_dsn.empty());
  auto runtime = CreateKnowledgeRuntime(config, KnowledgeRuntimeDependencies());
  ASSERT_TRUE(runtime->EnsureSchema().ok());
  CreateBaseRequest create;
  create.principal = Request("t1", "x").principal;
  create.name = "First";
  create.knowledge_base_id = "kb-taken";
  ASSERT_TRUE(runtime->CreateBase(create).ok());
  // The owner and a stranger must get the same answer, so ids are unique across tenants. Comparing
  // the whole message leaves no room for database text.
  for (const char* tenant : {"t1", "t2"}) {
    SCOPED_TRACE(tenant);
    create.principal = Request(tenant, "y").principal;
    create.name = "Second";
    const auto again = runtime->CreateBase(create);
    EXPECT_EQ(again.error.code, KnowledgeErrorCode::kConflict);
    EXPECT_EQ(again.error.message, "knowledge base id in use");
  }
  // The retries used the name "Second", so a row that was overwritten or added would show up here.
  EXPECT_THAT(PgTestCluster::Column(config.postgres_dsn,
                                    "SELECT tenant_id || ' ' || name FROM knowledge_base"),
              ::testing::ElementsAre("t1 First"));
}

TEST_F(RuntimePostgresTest, KilledIngestsLeaveNoGhosts) {
  const std::string dsn = PgTestCluster::Get().CreateDatabase();
  ASSERT_FALSE(dsn.empty());
  testing::CrashRoundsStore store;
  store.child_env = {"KR_CRASH_CHILD_POSTGRES_DSN=" + dsn};
  store.config = [&](const fs::path& data_dir) {
    KnowledgeRuntimeConfig config;
    config.data_dir = data_dir.string();
    config.kr_store_backend = "postgresql";
    config.postgres_dsn = dsn;
    return config;
  };
  // Opens a new connection for each query and keeps no transaction open, so every call sees what
  // has been committed by then. NULL becomes an empty string: a row of 7 and NULL is returned as
  // {"7", ""}, and callers cannot tell the two apart.
  store.rows = [&](const std::string& sql) {
    pqxx::connection connection(dsn);
    pqxx::nontransaction tx(connection);
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : tx.exec(sql)) {
      std::vector<std::string> values;
      for (const auto& field : row) values.emplace_back(field.is_null() ? "" : field.c_str());
      rows.push_back(std::move(values));
    }
    return rows;
  };
  testing::CrashRoundsPlan plan;
  // Fewer rounds than on SQLite: each ingest and look-up takes longer here.
  plan.rounds = 10;
  plan.min_delay_ms = 200;
  plan.max_delay_ms = 1000;
  // The count depends on where the random kills land, so it is recorded and printed here but not
  // compared with anything.
  const int ghosts_seen = testing::RunIngestCrashRounds(store, plan, dir_);
  RecordProperty("unfinished_documents_seen", ghosts_seen);
  std::printf("unfinished documents seen after kills: %d\n", ghosts_seen);
}

// Packs on the PostgreSQL store: another tenant's pack is refused, an
// export replaces nothing, and an import that could not read a document is
// incomplete by name and moves the revision only once everything is in.
TEST_F(RuntimePostgresTest, PacksStayWithTheirTenantAndAnswerHonestly) {
  KnowledgeRuntimeConfig config = Config();
  config.postgres_dsn = PgTestCluster::Get().CreateDatabase();
  ASSERT_FALSE(config.postgres_dsn.empty());
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<BagOfWordsEmbeddingClient>(32);
  auto runtime = CreateKnowledgeRuntime(config, std::move(deps));
  ASSERT_TRUE(runtime->EnsureSchema().ok());
  const Principal alice = Request("t1", "x").principal;
  const Principal bob = Request("t2", "x").principal;
  CreateBaseRequest create;
  create.principal = alice;
  create.name = "House";
  create.knowledge_base_id = "kb_pg_pack";
  ASSERT_TRUE(runtime->CreateBase(create).ok());
  IngestFileRequest ingest;
  ingest.principal = alice;
  ingest.knowledge_base_id = "kb_pg_pack";
  ingest.title = "House notes";
  ingest.content_override = kNotes;
  ASSERT_TRUE(runtime->IngestFile(ingest).ok());

  ExportPackRequest request;
  request.principal = alice;
  request.knowledge_base_id = "kb_pg_pack";
  request.output_dir = (dir_ / "pack").string();
  ASSERT_TRUE(runtime->ExportPack(request).ok());
  // The same request a second time: the first export created the directory, and its mere existence
  // is enough for a refusal.
  const auto again = runtime->ExportPack(request);
  EXPECT_EQ(again.error.code, KnowledgeErrorCode::kConflict);
  EXPECT_EQ(again.error.message, "output_dir exists");

  ImportPackRequest import;
  import.principal = bob;
  import.pack_dir = request.output_dir;
  const auto foreign = runtime->ImportPack(import);
  EXPECT_EQ(foreign.error.code, KnowledgeErrorCode::kPermissionDenied);
  EXPECT_EQ(foreign.error.message, "tenant mismatch");
  // The refused import must not have left a base behind in the other tenant.
  ListBasesRequest list;
  list.principal = bob;
  EXPECT_TRUE(runtime->ListBases(list).value.empty());

  // The same pack with one more document whose file is not there yet.
  const fs::path manifest_path = dir_ / "pack" / "manifest.json";
  // The temporary streams here and in the rewrite below close at the end of their statements, so
  // the new manifest is fully on disk before the next import reads it.
  nlohmann::json manifest = nlohmann::json::parse(std::ifstream(manifest_path));
  manifest["documents"].push_back(
      {{"file", "documents/later.txt"}, {"title", "Later"}, {"mime", "text/plain"}});
  std::ofstream(manifest_path, std::ios::trunc) << manifest.dump();
  import.principal = alice;
  // A missing file does not make the call fail: the result is ok, with one of the two documents
  // imported and the other listed by its manifest path.
  const auto partial = runtime->ImportPack(import);
  ASSERT_TRUE(partial.ok()) << partial.error.message;
  EXPECT_TRUE(partial.value.incomplete);
  EXPECT_EQ(partial.value.unread_files, std::vector<std::string>{"documents/later.txt"});
  EXPECT_EQ(partial.value.imported, 1);
  // No base id was given for this import, so the one it reports is needed to send the second
  // import to the same base.
  const std::string target = partial.value.knowledge_base_id;
  EXPECT_EQ(runtime->GetSyncStatus(target, alice).value.revision, 0);

  // ofstream creates no directories, so this relies on the export having made "documents".
  std::ofstream(dir_ / "pack" / "documents" / "later.txt") << "The shed roof is tarred in May.";
  import.knowledge_base_id = target;
  const auto complete = runtime->ImportPack(import);
  ASSERT_TRUE(complete.ok()) << complete.error.message;
  EXPECT_FALSE(complete.value.incomplete);
  EXPECT_EQ(complete.value.imported, 1);
  // Repeating the import adds just what was missing: the house notes are skipped and the late file
  // comes in, which accounts for both manifest entries and moves the revision from 0 to 1.
  EXPECT_EQ(complete.value.skipped, 1);
  EXPECT_EQ(runtime->GetSyncStatus(target, alice).value.revision, 1);
}

}  // namespace
}  // namespace vexa::modules::knowledge
