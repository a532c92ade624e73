// The PostgreSQL store: the shared suite on PostgreSQL 15 with the test
// stand-in of the vector type, then what only this store has (its schema,
// the missing-extension path, connection errors, server rejections, lost
// connections, search ranking, the cascades' transactions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <pqxx/pqxx>
#include <thread>

#include "kr_store_suite.h"
#include "pg_store_backend.h"
#include "pg_test_cluster.h"
#include "vexa/modules/knowledge/core/read_interrupt.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/store/pg_kr_store.h"

namespace vexa::modules::knowledge::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The lambda is only handed over here. PgStoreBackend keeps it inside open_fresh, so a database is
// created when a suite test opens its store, not when the tests are registered, and tests do not
// share rows.
INSTANTIATE_TEST_SUITE_P(Postgres15, KrStoreSuite,
                         ::testing::Values(PgStoreBackend(
                             "Postgres15", [] { return PgTestCluster::Get().CreateDatabase(); })),
                         KrStoreBackendName);

// A test works on two sides of one database: a PgKrStore opened on dsn_, and Column, Exec and
// Count, which take the connection string and so reach the tables without going through the store.
// The second side checks what was really committed, and sets up states the store interface has no
// call for.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = PgTestCluster::Get().CreateDatabase();
    // CreateDatabase returns an empty string when there is no server. A fatal failure in SetUp
    // makes gtest skip the test body, so the tests can use dsn_ unchecked.
    ASSERT_FALSE(dsn_.empty());
  }

  // A failed open or schema step is recorded with EXPECT and the store is returned all the same,
  // since ASSERT macros work only in functions returning void. The test then goes on with a store
  // that answers with errors.
  std::unique_ptr<PgKrStore> OpenStore(bool ensure = true) {
    auto store = std::make_unique<PgKrStore>();
    auto opened = store->Open(dsn_);
    EXPECT_TRUE(opened.ok()) << opened.error.message;
    if (ensure) {
      auto schema = store->EnsureSchema();
      EXPECT_TRUE(schema.ok()) << schema.error.message;
    }
    return store;
  }

  // Reads outside the store's own connection, so rows of a unit that has not committed do not show
  // up here. The unit test below depends on that.
  std::vector<std::string> Column(const std::string& sql) const {
    return PgTestCluster::Column(dsn_, sql);
  }
  void Exec(const std::string& sql) const { PgTestCluster::Exec(dsn_, sql); }

  static void AddBase(IKrStore& store, const std::string& id, const std::string& tenant) {
    KnowledgeBase base;
    base.id = id;
    base.tenant_id = tenant;
    base.name = "base " + id;
    base.visibility = "private";
    base.status = "active";
    base.created_at_ms = 1;
    base.updated_at_ms = 1;
    // ASSERT leaves only this helper. The calling test goes on after the recorded failure, so a
    // later failure there may just be a consequence of this one.
    ASSERT_TRUE(store.InsertBase(base).ok());
  }

  // A base with one document of `texts` chunks, each with an object and an
  // embedding, plus a job, a grant, a source and sync state.
  static void Populate(IKrStore& store, const std::string& kb, const std::string& tenant,
                       const std::string& doc, const std::vector<std::string>& texts) {
    // The order matters: the server refuses a document or sync state whose base is missing, and a
    // chunk whose document is missing. Tests name the derived ids directly: kb "kb" and doc "doc"
    // with two texts give src-kb, doc-c0, doc-c1, doc-o0, doc-o1, job-doc and acl-kb.
    AddBase(store, kb, tenant);
    ASSERT_TRUE(store.InsertSource("src-" + kb, kb, tenant, "default").ok());
    DocumentRow row;
    row.id = doc;
    row.knowledge_base_id = kb;
    row.source_id = "src-" + kb;
    row.tenant_id = tenant;
    row.status = "indexed";
    ASSERT_TRUE(store.InsertDocument(row).ok());
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string chunk = doc + "-c" + std::to_string(i);
      ASSERT_TRUE(
          store.InsertChunk(chunk, doc, kb, tenant, static_cast<int>(i), texts[i], 1, "").ok());
      KnowledgeObject obj;
      obj.id = doc + "-o" + std::to_string(i);
      obj.knowledge_base_id = kb;
      obj.source_id = "src-" + kb;
      obj.tenant_id = tenant;
      obj.type = "passage";
      obj.text = texts[i];
      obj.document_id = doc;
      obj.chunk_id = chunk;
      ASSERT_TRUE(store.InsertObject(obj).ok());
      // The number before the vector is its length, here 2. The chunk id decides which embedding
      // is written: a second call for the same chunk replaces the first, which the vector test
      // uses.
      ASSERT_TRUE(store.InsertEmbedding(chunk, obj.id, "m", 2, {1.0f, 2.0f}, 5).ok());
    }
    IngestJob job;
    job.id = "job-" + doc;
    job.tenant_id = tenant;
    job.document_id = doc;
    job.knowledge_base_id = kb;
    job.phase = "done";
    ASSERT_TRUE(store.InsertJob(job).ok());
    ASSERT_TRUE(store.InsertAcl("acl-" + kb, tenant, kb, "user", "u1", "read").ok());
    SyncStateRow sync;
    sync.knowledge_base_id = kb;
    sync.revision = 3;
    ASSERT_TRUE(store.UpsertSyncState(sync).ok());
  }

  // COUNT(*) yields one row even on an empty table, so taking element 0 is fine. The result is the
  // server's text, hence comparisons with "1" and not 1. Both arguments go into the SQL as they
  // are, so a condition has to bring its own quotes.
  std::string Count(const std::string& table, const std::string& where = "") const {
    return Column("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where))[0];
  }

  std::string dsn_;
};

// The full set of tables EnsureSchema leaves in the public schema. The tests compare for equality,
// so a table added to the schema has to be added here too; the order is free because SortedTables
// sorts a copy.
constexpr const char* kTables[] = {"kr_meta",    "knowledge_base", "knowledge_source",
                                   "document",   "chunk",          "knowledge_object",
                                   "ingest_job", "acl_grant",      "quota_usage",
                                   "sync_state", "embedding"};

// Sorts by bytes, which is also how the server orders tablename, a column of type name, so both
// lists can be compared element by element.
std::vector<std::string> SortedTables() {
  std::vector<std::string> tables(std::begin(kTables), std::end(kTables));
  std::sort(tables.begin(), tables.end());
  return tables;
}

// ---- Schema ----

TEST_F(PgStoreTest, SchemaHasItsTablesIndexesAndSeedRowsAndSurvivesASecondRun) {
  auto store = OpenStore();
  EXPECT_TRUE(store->FtsAvailable());
  EXPECT_EQ(Column("SELECT tablename FROM pg_tables WHERE schemaname='public' ORDER BY 1"),
            SortedTables());
  // The LIKE pattern leaves out the indexes PostgreSQL names itself for keys, such as those ending
  // in _pkey.
  EXPECT_THAT(Column("SELECT indexname FROM pg_indexes WHERE schemaname='public' AND "
                     "indexname LIKE 'idx_%' ORDER BY 1"),
              ElementsAre("idx_acl_kb", "idx_chunk_doc", "idx_chunk_fts", "idx_doc_hash",
                          "idx_doc_tenant_kb", "idx_kb_tenant", "idx_ko_kb"));
  EXPECT_THAT(Column("SELECT key || '=' || value FROM kr_meta ORDER BY key"),
              ElementsAre("abi_version=1", "schema_version=1"));

  // A seed value is changed and a base added before the second run. If EnsureSchema wrote its seed
  // rows over existing ones, the 7 would be back to 1; if it rebuilt the tables, the base would be
  // gone.
  Exec("UPDATE kr_meta SET value='7' WHERE key='schema_version'");
  AddBase(*store, "kb", "t1");
  auto again = store->EnsureSchema();
  ASSERT_TRUE(again.ok()) << again.error.message;
  EXPECT_TRUE(store->FtsAvailable());
  EXPECT_THAT(Column("SELECT value FROM kr_meta WHERE key='schema_version'"), ElementsAre("7"));
  EXPECT_EQ(Count("knowledge_base"), "1");
  // A second store on the same database finds it all in place.
  auto other = OpenStore();
  EXPECT_TRUE(other->GetBase("kb").ok());
}

TEST_F(PgStoreTest, MissingExtensionFailsWithItsMessageAndCreatesNothing) {
  const std::string plain = PgTestCluster::Get().CreatePlainRole();
  // Cuts the role name out of the connection string. In "host=h user=abc port=1" the key is at 7,
  // the name starts at 12 and the next space is at 15, so the length is 15 - 7 - 5 = 3. With no
  // space after the name, find gives npos and substr stops at the end of the string.
  const std::string user = plain.substr(
      plain.find("user=") + 5, plain.find(' ', plain.find("user=")) - plain.find("user=") - 5);
  const std::string db_dsn = PgTestCluster::Get().CreateDatabase(user);
  // Takes everything from the last "dbname=" to the end of the string, so whatever followed the
  // name would come along.
  const std::string db_name = db_dsn.substr(db_dsn.rfind("dbname="));
  PgKrStore store;
  // Joins the plain role's login with the new database's name. Where a keyword appears twice,
  // libpq uses the later value, so this dbname wins over one already in the role's string.
  ASSERT_TRUE(store.Open(plain + " " + db_name).ok());
  // The second run shows that the first failure left nothing that would let the next one pass or
  // fail differently.
  for (int run = 0; run < 2; ++run) {
    const auto schema = store.EnsureSchema();
    EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kFailedPrecondition);
    EXPECT_EQ(schema.error.message,
              "pgvector extension missing \xE2\x80\x94 run "
              "backend/sql/077_knowledge_runtime_pgvector.sql as a superuser");
    EXPECT_FALSE(store.FtsAvailable());
  }
  EXPECT_TRUE(
      PgTestCluster::Column(db_dsn, "SELECT tablename FROM pg_tables WHERE schemaname='public'")
          .empty());
  store.Close();
  // The database goes when the test ends; the role stays with the
  // throw-away cluster.
}

TEST_F(PgStoreTest, ChunkTableWithoutSearchColumnGivesSubstringSearchOnly) {
  // A chunk table made beforehand whose fts_vector is plain text: the
  // generated column cannot be added, so search falls back to ILIKE.
  Exec(
      "CREATE TABLE chunk (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, "
      "knowledge_base_id TEXT NOT NULL, tenant_id TEXT NOT NULL, ordinal INTEGER NOT NULL, "
      "text TEXT NOT NULL, token_est INTEGER, metadata_json TEXT, fts_vector TEXT)");
  // Dropping a column takes the indexes on it along. After these three statements the table has a
  // plain text fts_vector and no idx_chunk_fts.
  Exec("CREATE INDEX idx_chunk_fts ON chunk USING btree (fts_vector)");
  Exec("ALTER TABLE chunk DROP COLUMN fts_vector");
  Exec("ALTER TABLE chunk ADD COLUMN fts_vector TEXT");
  // OpenStore expects EnsureSchema to succeed here as well: a search column that cannot be had is
  // reported through FtsAvailable, not as a schema error, and the other tables are still created.
  auto store = OpenStore();
  EXPECT_FALSE(store->FtsAvailable());
  EXPECT_EQ(Column("SELECT tablename FROM pg_tables WHERE schemaname='public' ORDER BY 1"),
            SortedTables());
  AddBase(*store, "kb", "t1");
  DocumentRow doc;
  doc.id = "d";
  doc.knowledge_base_id = "kb";
  doc.source_id = "s";
  doc.tenant_id = "t1";
  doc.status = "indexed";
  // No source "s" was written. The insert is expected to pass without it, whereas a missing base
  // is refused by the server.
  ASSERT_TRUE(store->InsertDocument(doc).ok());
  ASSERT_TRUE(store->InsertChunk("c0", "d", "kb", "t1", 0, "Alpha words", 1, "").ok());
  ASSERT_TRUE(store->InsertChunk("c1", "d", "kb", "t1", 1, "other", 1, "").ok());
  // The query is lower case and the chunk says "Alpha", so the hit also shows that the fallback
  // ignores letter case. Its rank is exactly 0, the value that tells a substring hit from a ranked
  // one, since ranked hits are negative.
  auto hits = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("alpha"), 10);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  ASSERT_EQ(hits.value.size(), 1u);
  EXPECT_EQ(hits.value[0].chunk_id, "c0");
  EXPECT_EQ(hits.value[0].rank, 0.0);
  // Without a phrase and without the search column: nothing.
  EXPECT_TRUE(store->FtsSearch("t1", {"kb"}, "alpha", 10).value.empty());
}

TEST_F(PgStoreTest, EnsureSchemaNeedsAnOpenConnection) {
  PgKrStore store;
  EXPECT_EQ(store.EnsureSchema().error.message, "db not open");
  ASSERT_TRUE(store.Open(dsn_).ok());
  // Closing twice has to be harmless, and afterwards the store must answer like one that was never
  // opened.
  store.Close();
  store.Close();
  EXPECT_EQ(store.EnsureSchema().error.code, KnowledgeErrorCode::kFailedPrecondition);
  EXPECT_EQ(store.GetBase("kb").error.message, "GetBase: no db");
  // Succeeds with no connection at all, so nothing is sent: the search column is generated by the
  // server from the chunk's text and needs no separate write. ContentVersion likewise gives its
  // own answer and not a connection error.
  EXPECT_EQ(store.InsertFts("t", "c", "d", "kb", "t1").ok(), true);
  EXPECT_EQ(store.ContentVersion().error.message, "ContentVersion: not tracked");
}

// ---- Connection errors ----

TEST_F(PgStoreTest, OpenErrorsNameTheStepAndNeverTheSecret) {
  const std::string secret = "Sekr3t-Passw0rd-zq";
  const std::string admin = PgTestCluster::Get().admin_dsn();
  const auto port_at = admin.find("port=");
  // Same cut as for the role name above: "port=" is 5 characters, so "host=h port=5433 user=u"
  // gives 16 - 7 - 5 = 4 characters, "5433".
  const std::string port = admin.substr(port_at + 5, admin.find(' ', port_at) - port_at - 5);
  // A server that cannot be reached is a retryable outage; a refused login
  // or a bad connection string is not.
  struct Case {
    const char* what;
    std::string dsn;
    std::string prefix;
    KnowledgeErrorCode code;
  };
  // The first case gets no connection, with connect_timeout bounding the wait. The second reaches
  // the running server and is turned away at login. The last two fail while the string is parsed.
  // In the third, the blank ends the password at "se" and the rest becomes a keyword without a
  // value, which libpq quotes in its own message.
  const std::vector<Case> cases = {
      {"refused port", "host=127.0.0.1 port=1 user=x password=" + secret + " connect_timeout=5",
       "postgres open: ", KnowledgeErrorCode::kUnavailable},
      {"wrong password",
       "host=127.0.0.1 port=" + port +
           " user=kr_admin dbname=postgres sslmode=disable password=" + secret,
       "postgres open: ", KnowledgeErrorCode::kInternal},
      {"malformed", "host=127.0.0.1 password=se cret" + secret,
       "postgres open: ", KnowledgeErrorCode::kInternal},
      {"malformed uri", "postgresql://u:" + secret + "@h:notaport/d",
       "postgres open: ", KnowledgeErrorCode::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PgKrStore store;
    const auto opened = store.Open(c.dsn);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error.code, c.code) << opened.error.message;
    EXPECT_EQ(opened.error.retryable, c.code == KnowledgeErrorCode::kUnavailable);
    EXPECT_THAT(opened.error.message, StartsWith(c.prefix));
    EXPECT_THAT(opened.error.message, Not(HasSubstr(secret)));
    // Looks for the tail of the split password on its own, because the parser's complaint would
    // begin with "cret" and a message cut short could hold that without the whole secret.
    EXPECT_THAT(opened.error.message, Not(HasSubstr("cret")));
    EXPECT_EQ(store.EnsureSchema().error.message, "db not open");
  }
  PgKrStore store;
  // The whole message is compared here: a fixed text with none of the parser's details.
  EXPECT_EQ(store.Open("host=127.0.0.1 password=se cret").error.message,
            "postgres open: invalid connection string");
  // A failed Open drops the connection a store held before.
  ASSERT_TRUE(store.Open(dsn_).ok());
  ASSERT_FALSE(store.Open(cases[0].dsn).ok());
  EXPECT_EQ(store.EnsureSchema().error.message, "db not open");
}

// A connection the server cut is an outage: unavailable and retryable, with
// the operation's tag, and the permission check tells it from a refusal.
TEST_F(PgStoreTest, LostConnectionFailsWithTheTagUntilOpenedAgain) {
  auto store = OpenStore();
  AddBase(*store, "kb", "t1");
  // Ends every other connection to this database from the server's side, sparing the one that runs
  // the statement. The store gets no notice and finds out at its next statement.
  const auto cut = [this] {
    Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname=current_database() "
        "AND pid <> pg_backend_pid()");
  };
  Principal who;
  who.tenant_id = "t1";
  who.user_id = "u";
  cut();
  const auto access = store->CheckAccess(who, "kb", "read");
  EXPECT_EQ(access.error.code, KnowledgeErrorCode::kUnavailable) << access.error.message;
  EXPECT_TRUE(access.error.retryable);
  // Reopens and cuts again so that GetBase, too, is the first call to meet a dead connection.
  ASSERT_TRUE(store->Open(dsn_).ok());
  cut();
  const auto lost = store->GetBase("kb");
  EXPECT_EQ(lost.error.code, KnowledgeErrorCode::kUnavailable);
  EXPECT_TRUE(lost.error.retryable);
  EXPECT_THAT(lost.error.message, StartsWith("GetBase: "));
  // Still on the lost connection: HasPermission can only say yes or no, so an outage comes out as
  // false. CheckAccess is the call that keeps the two apart.
  EXPECT_FALSE(store->HasPermission(who, "kb", "read"));
  ASSERT_TRUE(store->Open(dsn_).ok());
  EXPECT_TRUE(store->GetBase("kb").ok());
  // Reachable: a refusal is false, not an error.
  const auto refused = store->CheckAccess(who, "kb", "write");
  ASSERT_TRUE(refused.ok()) << refused.error.message;
  EXPECT_FALSE(refused.value);
}

// ---- Server rejections ----

TEST_F(PgStoreTest, ServerRejectionsAreInternalWithTheTagAndTheStoreGoesOn) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", {"one"});
  KnowledgeBase dup;
  dup.id = "kb";
  dup.tenant_id = "t1";
  dup.name = "again";
  struct Case {
    const char* tag;
    KnowledgeStatusOr<void> result;
  };
  DocumentRow orphan;
  orphan.id = "orphan";
  orphan.knowledge_base_id = "no-such-base";
  orphan.source_id = "s";
  orphan.tenant_id = "t1";
  orphan.status = "indexed";
  SyncStateRow sync;
  sync.knowledge_base_id = "no-such-base";
  // The calls run here, in list order, and the loop only looks at their results. They are refused
  // for a repeated base id, a missing base, a missing document, a missing base again, the grant id
  // Populate already used, and vectors that are empty, not a number or infinite.
  const std::vector<Case> cases = {
      {"InsertBase", store->InsertBase(dup)},
      {"InsertDocument", store->InsertDocument(orphan)},
      {"InsertChunk", store->InsertChunk("cx", "no-such-doc", "kb", "t1", 0, "x", 1, "")},
      {"UpsertSyncState", store->UpsertSyncState(sync)},
      {"InsertAcl", store->InsertAcl("acl-kb", "t1", "kb", "user", "u2", "read")},
      {"InsertEmbedding", store->InsertEmbedding("doc-c0", "", "m", 0, {}, 1)},
      {"InsertEmbedding",
       store->InsertEmbedding("doc-c0", "", "m", 1, {std::numeric_limits<float>::quiet_NaN()}, 1)},
      {"InsertEmbedding",
       store->InsertEmbedding("doc-c0", "", "m", 1, {std::numeric_limits<float>::infinity()}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(c.result.error.code, KnowledgeErrorCode::kInternal);
    EXPECT_THAT(c.result.error.message, StartsWith(std::string(c.tag) + ": "));
    // The message has to be longer than the tag and its ": ", so it must carry some detail from
    // the server.
    EXPECT_GT(c.result.error.message.size(), std::string(c.tag).size() + 2);
  }
  // The old embedding stays; a negative limit is the server's to refuse.
  auto rows = store->LoadEmbeddings("t1", {"kb"}, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0].vector, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_THAT(store->LoadEmbeddings("t1", {"kb"}, -1).error.message,
              StartsWith("LoadEmbeddings: "));
  EXPECT_THAT(store->FtsSearch("t1", {"kb"}, "\"one\"", -1).error.message,
              StartsWith("FtsSearch: "));
  // A refused statement must not leave the connection in an aborted transaction, or this plain
  // read would fail as well.
  EXPECT_TRUE(store->GetBase("kb").ok());
}

TEST_F(PgStoreTest, TextWithANulByteIsRefusedBeforeAnyStatement) {
  auto store = OpenStore();
  AddBase(*store, "kb", "t1");
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "abc"; 3 + 1 + 3 bytes make 7.
  const std::string with_nul("abc\0def", 7);
  EXPECT_EQ(store->GetBase(with_nul).error.message, "GetBase: text holds a NUL byte");
  // InsertSource reports under the tag UpsertSource, so look for that name in messages.
  EXPECT_EQ(store->InsertSource(with_nul, "kb", "t1", "n").error.message,
            "UpsertSource: text holds a NUL byte");
  // "abc" must not be reachable through "abc\0def".
  ASSERT_TRUE(store->InsertSource("abc", "kb", "t1", "n").ok());
  // Cut at its NUL, this id would be "kb", an existing base, and the cascade would delete it. The
  // read below shows that the base is still there.
  EXPECT_EQ(store->DeleteKnowledgeBaseCascade(std::string("kb\0x", 4)).error.message,
            "DeleteKnowledgeBaseCascade: text holds a NUL byte");
  EXPECT_TRUE(store->GetBase("kb").ok());
}

TEST_F(PgStoreTest, UpsertSourceNeverTakesAnotherBasesSource) {
  auto store = OpenStore();
  AddBase(*store, "kb1", "t1");
  AddBase(*store, "kb2", "t1");
  ASSERT_TRUE(store->InsertSource("s", "kb1", "t1", "first").ok());
  // The same id within another base is a conflict, with its own code and text, not the internal
  // error a repeated grant id gives. The row must keep both its base and its name.
  const auto taken = store->InsertSource("s", "kb2", "t1", "second");
  EXPECT_EQ(taken.error.code, KnowledgeErrorCode::kConflict);
  EXPECT_EQ(taken.error.message, "source id in use by another knowledge base");
  EXPECT_THAT(Column("SELECT knowledge_base_id || ':' || name FROM knowledge_source"),
              ElementsAre("kb1:first"));
}

// ---- Vectors and search ----

TEST_F(PgStoreTest, VectorsTravelInTheSixDigitForm) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", {"one"});
  // Replaces the embedding Populate wrote for doc-c0. Values are sent with six significant digits:
  // 0.1234567 becomes 0.123457, and the vector read back equals the rounded numbers, not the ones
  // passed in.
  ASSERT_TRUE(
      store->InsertEmbedding("doc-c0", "doc-o0", "m", 3, {0.5f, 0.1234567f, 0.0000001f}, 9).ok());
  EXPECT_THAT(Column("SELECT vector::text FROM embedding"), ElementsAre("[0.5,0.123457,1e-07]"));
  auto rows = store->LoadEmbeddings("t1", {"kb"}, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0].vector, (std::vector<float>{0.5f, 0.123457f, 1e-07f}));
  // The same row goes from three elements to one, so the column is not bound to one length.
  // 1234567 is stored as 1.23457e+06, that is 1234570.
  ASSERT_TRUE(store->InsertEmbedding("doc-c0", "doc-o0", "m", 1, {1234567.0f}, 9).ok());
  EXPECT_THAT(Column("SELECT vector::text FROM embedding"), ElementsAre("[1.23457e+06]"));
}

TEST_F(PgStoreTest, AlternativesRankByTsRankAndFallBackToSubstrings) {
  auto store = OpenStore();
  // Chunks are numbered in this order. The words alpha and beta are both in c0, alpha alone in c1
  // and beta alone in c2. Ranked search compares whole words, so "Alphabetical" in c4 is no hit
  // for alpha.
  Populate(*store, "kb", "t1", "doc",
           {"alpha and beta together", "only alpha here", "beta alone", "neither",
            "Alphabetical order", "数据库配置说明：如何配置数据库连接"});
  auto hits = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("alpha beta"), 32);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  ASSERT_EQ(hits.value.size(), 3u);
  EXPECT_EQ(hits.value[0].chunk_id, "doc-c0");
  // Each of these two holds one of the words, so their order is left open; only c0, with both, has
  // to come first.
  EXPECT_THAT((std::vector<std::string>{hits.value[1].chunk_id, hits.value[2].chunk_id}),
              UnorderedElementsAre("doc-c1", "doc-c2"));
  // Smaller is better, as on SQLite: the rank is the negated ts_rank.
  EXPECT_LT(hits.value[0].rank, hits.value[1].rank);
  EXPECT_LT(hits.value[1].rank, 0.0);

  // No chunk holds the words: substrings in any letter case, rank 0.
  auto fallback = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("ALPHAB"), 32);
  ASSERT_TRUE(fallback.ok());
  ASSERT_EQ(fallback.value.size(), 1u);
  EXPECT_EQ(fallback.value[0].chunk_id, "doc-c4");
  EXPECT_EQ(fallback.value[0].rank, 0.0);

  // A CJK bigram inside a longer run is no word of its own: ILIKE finds it.
  auto cjk = store->FtsSearch("t1", {"kb"}, "\"配置\"", 32);
  ASSERT_TRUE(cjk.ok());
  ASSERT_EQ(cjk.value.size(), 1u);
  EXPECT_EQ(cjk.value[0].chunk_id, "doc-c5");
  EXPECT_EQ(cjk.value[0].rank, 0.0);
  // A limit of 0 is a valid request for no rows, even though chunks match; a negative one is an
  // error from the server.
  EXPECT_EQ(store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("alpha"), 0).value.size(), 0u);
}

// ---- Cascades ----

TEST_F(PgStoreTest, BaseCascadeEmptiesEveryTableOrNothing) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", {"one", "two"});
  Populate(*store, "other", "t1", "doc2", {"three"});
  // Quota is counted per tenant and day and has no base, so this row has to outlive the cascade.
  ASSERT_TRUE(store->IncrQuota("t1", "20260101", "ingests").ok());

  // A missing base removes nothing, not even rows that carry its id.
  IngestJob stray;
  stray.id = "stray-job";
  stray.tenant_id = "t1";
  stray.knowledge_base_id = "ghost";
  stray.phase = "done";
  ASSERT_TRUE(store->InsertJob(stray).ok());
  EXPECT_EQ(store->DeleteKnowledgeBaseCascade("ghost").error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(Count("ingest_job", "knowledge_base_id='ghost'"), "1");

  // A failing statement in the middle rolls the whole cascade back.
  Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'grants are kept'; END $$; CREATE TRIGGER keep_grants BEFORE DELETE ON acl_grant FOR "
      "EACH ROW EXECUTE FUNCTION refuse()");
  const auto refused = store->DeleteKnowledgeBaseCascade("kb");
  EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_THAT(refused.error.message, StartsWith("DeleteKnowledgeBaseCascade: "));
  EXPECT_THAT(refused.error.message, HasSubstr("grants are kept"));
  // Two chunks of kb and one of other make 3, the counts from before the refused call.
  EXPECT_EQ(Count("embedding"), "3");
  EXPECT_EQ(Count("chunk"), "3");
  EXPECT_EQ(Count("knowledge_base"), "2");
  // The trigger must go before the next cascade, which would otherwise be refused in the same way.
  Exec("DROP TRIGGER keep_grants ON acl_grant");

  ASSERT_TRUE(store->DeleteKnowledgeBaseCascade("kb").ok());
  for (const char* table : {"embedding", "knowledge_object", "chunk", "document", "ingest_job",
                            "acl_grant", "knowledge_source", "sync_state"}) {
    SCOPED_TRACE(table);
    // Embeddings are picked out by chunk id. The hyphen in 'doc-%' matters: it matches doc-c0 and
    // doc-c1 but not doc2-c0, which belongs to the other base.
    const std::string where =
        std::string(table) == "embedding" ? "chunk_id LIKE 'doc-%'" : "knowledge_base_id='kb'";
    EXPECT_EQ(Count(table, where), "0");
  }
  EXPECT_EQ(Count("knowledge_base", "id='kb'"), "0");
  EXPECT_EQ(Count("chunk", "knowledge_base_id='other'"), "1");
  EXPECT_EQ(Count("embedding"), "1");
  EXPECT_EQ(Count("quota_usage"), "1");
}

TEST_F(PgStoreTest, DocumentCascadeTakesEmbeddingsByTheKeyAndKeepsJobs) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", {"one", "two"});
  Populate(*store, "kb2", "t1", "keep", {"three"});
  ASSERT_TRUE(store->DeleteDocumentCascade("doc").ok());
  EXPECT_EQ(Count("document", "id='doc'"), "0");
  EXPECT_EQ(Count("chunk", "document_id='doc'"), "0");
  EXPECT_EQ(Count("knowledge_object", "document_id='doc'"), "0");
  // Of three embeddings the one for keep-c0 is left. The job row stays although its document is
  // gone.
  EXPECT_EQ(Count("embedding"), "1");
  EXPECT_EQ(Count("ingest_job", "document_id='doc'"), "1");
  // An empty or unknown id matches nothing and counts as success, in line with
  // empty_document_id_refused = false in PgStoreBackend.
  EXPECT_TRUE(store->DeleteDocumentCascade("").ok());
  EXPECT_TRUE(store->DeleteDocumentCascade("no-such").ok());
  // A base row that still has a document cannot go on its own.
  EXPECT_THROW(Exec("DELETE FROM knowledge_base WHERE id='kb2'"), std::exception);
}

// ---- Units and bounded searches ----

// A unit is one server transaction: another connection sees nothing of it
// before its COMMIT, and a COMMIT the server refuses (here a deferred check)
// leaves nothing behind and reports the failure.
TEST_F(PgStoreTest, AUnitIsOneServerTransactionAndAFailedCommitKeepsNothing) {
  auto store = OpenStore();
  // The check is deferred, so inserting the poisoned document succeeds and the exception comes at
  // COMMIT. That is why the insert inside the unit is expected to pass for both titles.
  Exec(R"SQL(
    CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.title = 'poison' THEN RAISE EXCEPTION 'poisoned document'; END IF;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER refuse_poison AFTER INSERT ON document
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_poison();
  )SQL");
  for (const char* title : {"fine", "poison"}) {
    SCOPED_TRACE(title);
    const std::string kb = std::string("kb-") + title;
    std::string seen_outside;
    auto result = store->RunInTransaction([&]() -> KnowledgeStatusOr<void> {
      AddBase(*store, kb, "t1");
      EXPECT_TRUE(store->InsertSource("src-" + kb, kb, "t1", "s").ok());
      DocumentRow doc;
      doc.id = "doc-" + kb;
      doc.knowledge_base_id = kb;
      doc.source_id = "src-" + kb;
      doc.tenant_id = "t1";
      doc.title = title;
      doc.status = "indexed";
      EXPECT_TRUE(store->InsertDocument(doc).ok());
      // Counted while the unit is still open and over another connection, so the new base must not
      // be visible yet.
      seen_outside = Count("knowledge_base", "id='" + kb + "'");
      // An empty result means success and asks for the COMMIT, so a failure reported afterwards
      // can only come from that step.
      return {};
    });
    EXPECT_EQ(seen_outside, "0");
    const bool poisoned = std::string(title) == "poison";
    if (poisoned) {
      EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInternal);
      EXPECT_THAT(result.error.message, StartsWith("RunInTransaction commit: "));
      EXPECT_THAT(result.error.message, HasSubstr("poisoned document"));
    } else {
      EXPECT_TRUE(result.ok()) << result.error.message;
    }
    EXPECT_EQ(Count("knowledge_base", "id='" + kb + "'"), poisoned ? "0" : "1");
    EXPECT_EQ(Count("knowledge_source", "knowledge_base_id='" + kb + "'"), poisoned ? "0" : "1");
    EXPECT_EQ(Count("document", "knowledge_base_id='" + kb + "'"), poisoned ? "0" : "1");
  }
  // The connection goes on after the refused COMMIT.
  AddBase(*store, "kb-after", "t1");
  EXPECT_EQ(Count("knowledge_base", "id='kb-after'"), "1");
}

// A search that cannot finish (here: another connection holds the chunk
// table locked) ends after the 5 s budget, and at once when reads are
// interrupted, with internal "search interrupted"; the store goes on.
TEST_F(PgStoreTest, SearchesEndAtTheirBudgetOrWhenInterrupted) {
  using Clock = std::chrono::steady_clock;
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", {"harbour ferry timetable"});
  const std::string query = EscapeFtsQuery("harbour ferry");
  {
    // The lock lasts as long as this block: lock is destroyed without a commit, which rolls it
    // back, before its connection closes. ACCESS EXCLUSIVE also blocks plain reads, so a search on
    // chunk waits.
    pqxx::connection locker(dsn_);
    pqxx::work lock(locker);
    lock.exec("LOCK TABLE chunk IN ACCESS EXCLUSIVE MODE");

    const auto started = Clock::now();
    auto timed_out = store->FtsSearch("t1", {"kb"}, query, 10);
    const auto took = Clock::now() - started;
    EXPECT_EQ(timed_out.error.code, KnowledgeErrorCode::kInternal);
    EXPECT_EQ(timed_out.error.message, "search interrupted");
    // The bounds leave room around the 5 s budget: at least 4.5 s shows the search really waited,
    // and under 8 s that it was the budget that ended it.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(8000));

    for (const char* what : {"FtsSearch", "LoadEmbeddings"}) {
      SCOPED_TRACE(what);
      auto waiting = std::async(std::launch::async, [&]() -> std::string {
        if (std::string(what) == "FtsSearch") {
          return store->FtsSearch("t1", {"kb"}, query, 10).error.message;
        }
        return store->LoadEmbeddings("t1", {"kb"}, 10).error.message;
      });
      // Gives the other thread time to get stuck on the lock, while using little of its 5 s
      // budget.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto raised = Clock::now();
      SetKrStoreReadsInterrupted(true);
      // A timeout and an interrupt give the same message, so the time tells them apart. About 4.7
      // s of the budget are left at this point; ending within 2 s has to come from the interrupt.
      const bool ended = waiting.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      // Lowered before the checks, so that whatever they find, the next round and the searches
      // after the lock do not start out interrupted.
      SetKrStoreReadsInterrupted(false);
      EXPECT_TRUE(ended);
      EXPECT_EQ(waiting.get(), "search interrupted");
      EXPECT_LT(Clock::now() - raised, std::chrono::seconds(3));
    }
  }
  auto hits = store->FtsSearch("t1", {"kb"}, query, 10);
  ASSERT_TRUE(hits.ok()) << hits.error.message;
  EXPECT_EQ(hits.value.size(), 1u);
  EXPECT_EQ(store->LoadEmbeddings("t1", {"kb"}, 10).value.size(), 1u);
  // Inside a unit a search runs in a savepoint of its own, its time limit
  // included, and the unit goes on after it.
  auto unit = store->RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    EXPECT_TRUE(store->FtsSearch("t1", {"kb"}, query, 10).ok());
    // This update would fail if the search had left the transaction aborted, and its result
    // decides whether the unit commits.
    return store->UpdateDocumentStatus("doc", "indexed", "");
  });
  EXPECT_TRUE(unit.ok()) << unit.error.message;
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
