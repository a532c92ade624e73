// The SQLite store: the shared suite, then what only this store has (its
// file, schema and migrations, its error texts, faults injected into real
// database files, other connections and other processes on the same file).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "kr_store_suite.h"
#include "sqlite_test_util.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Describes this store to the shared suite. open_fresh returns a store with its schema in place,
// or nullptr when opening or the schema step fails, so the suite does not get a half-prepared
// store. make_unopened returns one on which Open was not called, for cases about a store without a
// database.
KrStoreBackend SqliteBackend() {
  KrStoreBackend backend;
  backend.name = "Sqlite";
  backend.open_fresh = [](const std::filesystem::path& scratch) -> std::unique_ptr<IKrStore> {
    auto store = NewSqliteKrStore();
    if (!store->Open((scratch / "edge.sqlite").string()).ok()) return nullptr;
    if (!store->EnsureSchema().ok()) return nullptr;
    return store;
  };
  backend.make_unopened = [] { return NewSqliteKrStore(); };
  return backend;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, KrStoreSuite, ::testing::Values(SqliteBackend()),
                         KrStoreBackendName);

// Debian's SQLite has FTS5 with trigram; a store there must find it. The
// suite also runs against a store whose probe fails (below), for the path
// without full-text search.
class SqliteStoreTest : public ::testing::Test {
 protected:
  // The store and the RawDb connections use this same path, which lets a test prepare the file
  // before the store opens it or look at the rows behind the store's back.
  std::filesystem::path DbPath() const { return scratch_.path() / "edge.sqlite"; }

  // The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a
  // value. The pointer is therefore non-null even after a failure. A second call in one test gives
  // a second, independent store on the same file.
  std::unique_ptr<SqliteKrStore> OpenStore() {
    auto store = std::make_unique<SqliteKrStore>();
    auto opened = store->Open(DbPath().string());
    EXPECT_TRUE(opened.ok()) << opened.error.message;
    auto schema = store->EnsureSchema();
    EXPECT_TRUE(schema.ok()) << schema.error.message;
    return store;
  }

  // A base with one indexed document of `chunks` chunks, each with an object
  // and an embedding, a job, a grant, a source and sync state.
  static void Populate(IKrStore& store, const std::string& kb, const std::string& tenant,
                       const std::string& doc, int chunks) {
    // An ASSERT that fails in here leaves only this helper; the calling test goes on with whatever
    // was written so far. The base is written before its source, since a source that names an
    // unknown base is refused by a foreign key.
    KnowledgeBase base;
    base.id = kb;
    base.tenant_id = tenant;
    base.name = kb;
    base.visibility = "private";
    base.status = "active";
    // Lets a test call this again for the same base with another document. A second InsertBase
    // would fail on the unique id, while the source and the sync state are upserted and can be
    // repeated.
    if (!store.GetBase(kb).ok()) {
      ASSERT_TRUE(store.InsertBase(base).ok());
    }
    ASSERT_TRUE(store.InsertSource("src-" + kb, kb, tenant, "default-indexed").ok());
    DocumentRow row;
    row.id = doc;
    row.knowledge_base_id = kb;
    row.source_id = "src-" + kb;
    row.tenant_id = tenant;
    row.status = "indexed";
    ASSERT_TRUE(store.InsertDocument(row).ok());
    for (int i = 0; i < chunks; ++i) {
      // Tests rely on these derived ids: for document "doc" and i = 0 the chunk is "doc-c0", its
      // object "doc-o0" and its text "searchable text of doc-c0". A changed pattern would break
      // the raw SQL and the expected messages further down.
      const std::string chunk = doc + "-c" + std::to_string(i);
      const std::string text = "searchable text of " + chunk;
      ASSERT_TRUE(store.InsertChunk(chunk, doc, kb, tenant, i, text, 1, "{}").ok());
      // InsertChunk already writes a full-text row when the index is available. This call for the
      // same chunk must not add a second one: after two chunks the schema test counts exactly 2
      // rows in chunk_fts.
      ASSERT_TRUE(store.InsertFts(text, chunk, doc, kb, tenant).ok());
      KnowledgeObject obj;
      obj.id = doc + "-o" + std::to_string(i);
      obj.knowledge_base_id = kb;
      obj.source_id = "src-" + kb;
      obj.tenant_id = tenant;
      obj.text = text;
      obj.document_id = doc;
      obj.chunk_id = chunk;
      ASSERT_TRUE(store.InsertObject(obj).ok());
      ASSERT_TRUE(store.InsertEmbedding(chunk, obj.id, "m", 2, {1.0f, 2.0f}, 1).ok());
    }
    IngestJob job;
    job.id = "job-" + doc;
    job.tenant_id = tenant;
    job.knowledge_base_id = kb;
    job.document_id = doc;
    job.phase = "succeeded";
    ASSERT_TRUE(store.InsertJob(job).ok());
    ASSERT_TRUE(store.InsertAcl("acl-" + doc, tenant, kb, "user", "u1", "admin").ok());
    SyncStateRow sync;
    sync.knowledge_base_id = kb;
    sync.revision = 3;
    ASSERT_TRUE(store.UpsertSyncState(sync).ok());
  }

  // gtest builds a new fixture for each test. This member is destroyed after the test body has
  // ended, so after the stores and raw connections that are local to the body.
  ScratchDir scratch_;
};

// ---- Schema and migrations ----

TEST_F(SqliteStoreTest, SchemaHasEveryTableAndIndexAndKeepsSeedRows) {
  auto store = OpenStore();
  EXPECT_TRUE(store->FtsAvailable());
  RawDb raw(DbPath());
  for (const auto& table : StoreTables()) EXPECT_TRUE(raw.HasTable(table)) << table;
  EXPECT_TRUE(raw.HasTable("chunk_fts"));
  // The probe for FTS5 works with an object of this name and has to leave nothing behind; a
  // leftover would change what the next start finds.
  EXPECT_FALSE(raw.HasTable("kr_fts5_probe"));
  for (const char* index : {"idx_kb_tenant", "idx_doc_tenant_kb", "idx_doc_hash", "idx_chunk_doc",
                            "idx_ko_kb", "idx_acl_kb"}) {
    EXPECT_EQ(raw.Int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                                  "name='") +
                      index + "'"),
              1)
        << index;
  }
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='schema_version'"), "1");
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='abi_version'"), "1");
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='fts_tokenizer'"), "trigram");
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('document') WHERE name='body'"), 1);

  // A second start keeps changed seed values and the full-text rows.
  ASSERT_EQ(raw.Exec("UPDATE kr_meta SET value='7' WHERE key='schema_version'"), "");
  Populate(*store, "kb", "t1", "doc", 2);
  ASSERT_EQ(raw.Count("chunk_fts"), 2);
  // Taken after the seed value was changed and the rows were added, so the comparison below covers
  // both. A second EnsureSchema that reset a seed, refilled the index or duplicated a row would
  // show up as a different snapshot.
  const std::string before = raw.Snapshot();
  auto again = store->EnsureSchema();
  ASSERT_TRUE(again.ok()) << again.error.message;
  EXPECT_TRUE(store->FtsAvailable());
  EXPECT_EQ(raw.Snapshot(), before);
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='schema_version'"), "7");
  // WAL keeps its log beside the database file.
  EXPECT_TRUE(std::filesystem::exists(DbPath().string() + "-wal"));
}

TEST_F(SqliteStoreTest, LegacyDatabaseGainsBodyColumnAndFullTextIndex) {
  {
    // The old layout has no body column, no chunk_fts and no fts_tokenizer marker. The block
    // closes this connection before the store opens the file, so the store meets the database as
    // an earlier run would have left it.
    RawDb raw(DbPath());
    ASSERT_EQ(
        raw.Exec("CREATE TABLE kr_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
                 "INSERT INTO kr_meta VALUES('schema_version','1');"
                 "CREATE TABLE document (id TEXT PRIMARY KEY,knowledge_base_id TEXT NOT NULL,"
                 "source_id TEXT NOT NULL,tenant_id TEXT NOT NULL,title TEXT,mime TEXT,"
                 "uri TEXT,byte_size INTEGER,content_hash TEXT,status TEXT NOT NULL,"
                 "error TEXT,created_at_ms INTEGER NOT NULL,updated_at_ms INTEGER NOT NULL);"
                 "CREATE TABLE chunk (id TEXT PRIMARY KEY,document_id TEXT NOT NULL,"
                 "knowledge_base_id TEXT NOT NULL,tenant_id TEXT NOT NULL,"
                 "ordinal INTEGER NOT NULL,text TEXT NOT NULL,token_est INTEGER,"
                 "metadata_json TEXT);"
                 "INSERT INTO document VALUES('doc','kb','src','t1','Old','text/plain',"
                 "'a.txt',10,'h','indexed','',1,2);"
                 "INSERT INTO chunk VALUES('c0','doc','kb','t1',0,'legacy walrus text',1,NULL);"
                 "INSERT INTO chunk VALUES('c1','doc','kb','t1',1,'legacy heron text',1,NULL);"
                 "INSERT INTO chunk VALUES('c2','doc','kb','t1',2,'legacy otter text',1,NULL);"),
        "");
  }
  auto store = OpenStore();
  EXPECT_TRUE(store->FtsAvailable());
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('document') WHERE name='body'"), 1);
  // The old file had no index, so these rows can only come from a refill out of the chunk table:
  // three chunks give three rows.
  EXPECT_EQ(raw.Count("chunk_fts"), 3);
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='fts_tokenizer'"), "trigram");
  auto doc = store->GetDocument("doc");
  ASSERT_TRUE(doc.ok());
  // The old document row had no value for the new column, and it must read as an empty string
  // while the other columns keep their content.
  EXPECT_EQ(doc.value.body, "");
  EXPECT_EQ(doc.value.title, "Old");
  // Only c1 contains "heron"; the other two chunks share just the words "legacy" and "text". A
  // single hit shows that the refilled rows carry the right chunk ids and tenant.
  auto hits = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("heron"), 8);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits.value.size(), 1u);
  EXPECT_EQ(hits.value[0].chunk_id, "c1");
  EXPECT_LT(hits.value[0].rank, 0.0);  // found by MATCH, not by the fallback
}

TEST_F(SqliteStoreTest, FailedRebuildKeepsOldIndexAndMarkerAndIsRetried) {
  {
    RawDb raw(DbPath());
    // An old chunk table without tenant_id, which the refill reads, and an
    // index built with another tokenizer.
    ASSERT_EQ(raw.Exec("CREATE TABLE kr_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
                       "INSERT INTO kr_meta VALUES('fts_tokenizer','unicode61');"
                       "CREATE TABLE chunk (id TEXT PRIMARY KEY,document_id TEXT NOT NULL,"
                       "knowledge_base_id TEXT NOT NULL,ordinal INTEGER NOT NULL,"
                       "text TEXT NOT NULL,token_est INTEGER,metadata_json TEXT);"
                       "INSERT INTO chunk VALUES('c0','doc','kb',0,'old words',1,NULL);"
                       "CREATE VIRTUAL TABLE chunk_fts USING fts5(text, chunk_id UNINDEXED, "
                       "document_id UNINDEXED, knowledge_base_id UNINDEXED, tenant_id UNINDEXED, "
                       "tokenize='unicode61');"
                       "INSERT INTO chunk_fts VALUES('old words','c0','doc','kb','t1');"),
              "");
  }
  // OpenStore expects EnsureSchema to succeed, so a failed index rebuild is not an error of the
  // start itself. It shows only in FtsAvailable() being false.
  auto store = OpenStore();
  EXPECT_FALSE(store->FtsAvailable());
  RawDb raw(DbPath());
  // The marker, the table definition and the single row must all still be the old ones. Dropping
  // the old index and refilling the new one therefore have to succeed or fail together; a marker
  // already set to trigram would also stop the next start from trying again.
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='fts_tokenizer'"), "unicode61");
  EXPECT_THAT(raw.Text("SELECT sql FROM sqlite_master WHERE name='chunk_fts'"),
              HasSubstr("unicode61"));
  EXPECT_EQ(raw.Count("chunk_fts"), 1);
  EXPECT_EQ(raw.Text("SELECT chunk_id FROM chunk_fts"), "c0");

  // Once the chunk table can be read, the next start rebuilds.
  ASSERT_EQ(raw.Exec("ALTER TABLE chunk ADD COLUMN tenant_id TEXT;"
                     "UPDATE chunk SET tenant_id='t1';"),
            "");
  // The same store is used without reopening. The marker still says unicode61, which differs from
  // trigram, so this call rebuilds, and now the refill can read tenant_id.
  ASSERT_TRUE(store->EnsureSchema().ok());
  EXPECT_TRUE(store->FtsAvailable());
  EXPECT_EQ(raw.Text("SELECT value FROM kr_meta WHERE key='fts_tokenizer'"), "trigram");
  EXPECT_THAT(raw.Text("SELECT sql FROM sqlite_master WHERE name='chunk_fts'"),
              HasSubstr("trigram"));
  EXPECT_EQ(raw.Text("SELECT tenant_id FROM chunk_fts WHERE chunk_id='c0'"), "t1");
}

TEST_F(SqliteStoreTest, FailingProbeWritesNoFullTextRowsAndSearchesBySubstring) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "before", 1);
  RawDb raw(DbPath());
  ASSERT_EQ(raw.Count("chunk_fts"), 1);
  // A view of the probe's name makes the probe fail.
  ASSERT_EQ(raw.Exec("CREATE VIEW kr_fts5_probe AS SELECT 1 AS x"), "");
  // The start succeeds although the probe cannot run; only the flag turns false. The existing
  // chunk_fts table and its one row stay in the file.
  ASSERT_TRUE(store->EnsureSchema().ok());
  EXPECT_FALSE(store->FtsAvailable());

  Populate(*store, "kb", "t1", "after", 2);
  // Two chunks were added, but the count stays at 1, because neither InsertChunk nor InsertFts
  // writes to the index while the flag is false.
  EXPECT_EQ(raw.Count("chunk_fts"), 1);
  auto hits = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("text of after-c1"), 8);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits.value.empty());
  // A substring hit has rank 0.0, whereas a hit found by MATCH has a negative rank. The rank
  // therefore tells which path answered.
  for (const auto& hit : hits.value) EXPECT_EQ(hit.rank, 0.0);
  // The quoted text is one phrase, which occurs only in "searchable text of after-c1". The rows
  // "before-c0" and "after-c0" must not match.
  auto exact = store->FtsSearch("t1", {"kb"}, "\"after-c1\"", 8);
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact.value.size(), 1u);
  EXPECT_EQ(exact.value[0].chunk_id, "after-c1");

  // The cascades leave chunk_fts alone while the flag is false.
  ASSERT_TRUE(store->DeleteKnowledgeBaseCascade("kb").ok());
  // The row left over belongs to "before-c0", whose chunk is now gone. With the flag true the
  // cascade would have removed it as well.
  EXPECT_EQ(raw.Count("chunk_fts"), 1);
  EXPECT_EQ(raw.Count("chunk"), 0);
}

TEST_F(SqliteStoreTest, StoreWithoutFullTextPassesTheSharedSearchCases) {
  // A fresh database whose probe fails from the start has no chunk_fts.
  {
    RawDb raw(DbPath());
    ASSERT_EQ(raw.Exec("CREATE VIEW kr_fts5_probe AS SELECT 1 AS x"), "");
  }
  // OpenStore checks that the start succeeds, so a missing full-text engine must not stop the rest
  // of the schema from being made.
  auto store = OpenStore();
  EXPECT_FALSE(store->FtsAvailable());
  RawDb raw(DbPath());
  EXPECT_FALSE(raw.HasTable("chunk_fts"));
  Populate(*store, "kb", "t1", "doc", 3);
  // Three chunks match and the limit is 2, so the substring path has to apply the limit as well.
  auto hits = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("searchable"), 2);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits.value.size(), 2u);
  // There is no chunk_fts in this file; a cascade that tried to delete from it would fail with a
  // missing table.
  ASSERT_TRUE(store->DeleteDocumentCascade("doc").ok());
  EXPECT_TRUE(store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("searchable"), 8).value.empty());
}

// ---- Opening and errors ----

TEST_F(SqliteStoreTest, OpeningErrors) {
  SqliteKrStore unopened;
  auto schema = unopened.EnsureSchema();
  EXPECT_EQ(schema.error.code, KnowledgeErrorCode::kFailedPrecondition);
  EXPECT_EQ(schema.error.message, "db not open");
  // Refusing to make a schema without a database must also leave the disk alone: no file may
  // appear in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path()));

  SqliteKrStore store;
  auto missing = store.Open((scratch_.path() / "no-such-folder" / "edge.sqlite").string());
  EXPECT_EQ(missing.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_THAT(missing.error.message, StartsWith("sqlite3_open: "));
  // After a failed Open the store has to behave as one that was not opened, not keep a handle to a
  // database it could not open.
  EXPECT_EQ(store.EnsureSchema().error.message, "db not open");

  // SQLite takes the path as a C string and would stop at the zero byte, quietly opening
  // edge.sqlite instead. The whole string is a different name, so the store has to refuse it
  // before that cut happens.
  auto zero = store.Open(DbPath().string() + std::string(1, '\0') + "x");
  EXPECT_EQ(zero.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_THAT(zero.error.message, StartsWith("sqlite3_open: "));

  const auto junk = scratch_.path() / "junk.sqlite";
  // The temporary stream is destroyed at the end of this statement, so the 4096 bytes are in the
  // file before it is opened.
  std::ofstream(junk) << std::string(4096, 'x');
  // SQLite reads the file header only when a statement needs it. Opening junk therefore succeeds,
  // and the error comes from EnsureSchema, the first step that touches the content.
  ASSERT_TRUE(store.Open(junk.string()).ok());
  auto not_db = store.EnsureSchema();
  EXPECT_EQ(not_db.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(not_db.error.message, "file is not a database");
  EXPECT_FALSE(store.FtsAvailable());
}

TEST_F(SqliteStoreTest, SecondOpenSwitchesToTheOtherFile) {
  auto store = OpenStore();
  Populate(*store, "kb-first", "t1", "doc1", 1);
  const auto second = scratch_.path() / "second.sqlite";
  ASSERT_TRUE(store->Open(second.string()).ok());
  ASSERT_TRUE(store->EnsureSchema().ok());
  // A lookup that still found this base would mean that a read connection had stayed on the first
  // file after the switch.
  EXPECT_EQ(store->GetBase("kb-first").error.code, KnowledgeErrorCode::kNotFound);
  Populate(*store, "kb-second", "t1", "doc2", 1);
  RawDb first_raw(DbPath());
  RawDb second_raw(second);
  // Read through separate connections, so the check does not depend on which file the store
  // believes it has open: the rows written before the switch are in the first file, the later ones
  // in the second.
  EXPECT_EQ(first_raw.Text("SELECT id FROM knowledge_base"), "kb-first");
  EXPECT_EQ(second_raw.Text("SELECT id FROM knowledge_base"), "kb-second");
}

TEST_F(SqliteStoreTest, ClosedStoreNamesTheTagOfEachOperation) {
  auto store = OpenStore();
  ASSERT_TRUE(store->FtsAvailable());
  store->Close();
  // The flag decides which tag a closed store gives for a search. Kept true, it leads to
  // "FtsSearch: no db" in the table below; with false the answer is "LikeSearch: no db".
  EXPECT_TRUE(store->FtsAvailable());  // kept until the next EnsureSchema
  KnowledgeBase base;
  KnowledgeSource source;
  DocumentRow doc;
  KnowledgeObject obj;
  IngestJob job;
  SyncStateRow sync;
  IKrStore& s = *store;
  // The operations return results with different value types, so each entry reduces its result to
  // the error they have in common. Keeping them as functions means a call runs inside the loop,
  // under its own trace.
  struct Case {
    const char* message;
    std::function<KnowledgeError()> run;
  };
  const std::vector<Case> cases = {
      {"prepare InsertBase: no db", [&] { return s.InsertBase(base).error; }},
      {"ListBases: no db", [&] { return s.ListBases("t", true).error; }},
      {"GetBase: no db", [&] { return s.GetBase("x").error; }},
      {"UpdateBase: no db", [&] { return s.UpdateBase(base).error; }},
      {"kb_id required", [&] { return s.DeleteKnowledgeBaseCascade("kb").error; }},
      {"InsertAcl: no db", [&] { return s.InsertAcl("a", "t", "k", "user", "u", "read").error; }},
      {"UpsertSource: no db", [&] { return s.InsertSource("s", "k", "t", "n").error; }},
      {"UpsertSource: no db", [&] { return s.UpsertSource(source).error; }},
      {"ListSources: no db", [&] { return s.ListSources("t", "k", true).error; }},
      {"FindDocumentByHash: no db", [&] { return s.FindDocumentByHash("t", "k", "h").error; }},
      {"InsertDocument: no db", [&] { return s.InsertDocument(doc).error; }},
      {"GetDocument: no db", [&] { return s.GetDocument("d").error; }},
      {"UpdateDocumentStatus: no db", [&] { return s.UpdateDocumentStatus("d", "x", "").error; }},
      {"InsertChunk: no db",
       [&] { return s.InsertChunk("c", "d", "k", "t", 0, "x", 0, "").error; }},
      {"InsertObject: no db", [&] { return s.InsertObject(obj).error; }},
      {"InsertFts: no db", [&] { return s.InsertFts("x", "c", "d", "k", "t").error; }},
      {"InsertEmbedding: no db", [&] { return s.InsertEmbedding("c", "", "m", 1, {1}, 0).error; }},
      {"InsertJob: no db", [&] { return s.InsertJob(job).error; }},
      {"UpdateJob: no db", [&] { return s.UpdateJob(job).error; }},
      {"GetJob: no db", [&] { return s.GetJob("j").error; }},
      {"FtsSearch: no db", [&] { return s.FtsSearch("t", {"k"}, "\"x\"", 4).error; }},
      {"LoadEmbeddings: no db", [&] { return s.LoadEmbeddings("t", {"k"}, 4).error; }},
      {"CountEmbeddings: no db", [&] { return s.CountEmbeddings("t", {"k"}).error; }},
      {"GetObject: no db", [&] { return s.GetObject("o").error; }},
      {"FindObjectIdByChunk: no db", [&] { return s.FindObjectIdByChunk("c").error; }},
      {"document_id required", [&] { return s.DeleteDocumentCascade("d").error; }},
      {"ListDocuments: no db", [&] { return s.ListDocuments("t", "k").error; }},
      {"ListChunks: no db", [&] { return s.ListChunks("d").error; }},
      {"FindDocumentIdByTitle: no db",
       [&] { return s.FindDocumentIdByTitle("t", "k", "x").error; }},
      {"GetSyncState: no db", [&] { return s.GetSyncState("k").error; }},
      {"UpsertSyncState: no db", [&] { return s.UpsertSyncState(sync).error; }},
      {"IncrQuota ensure: no db", [&] { return s.IncrQuota("t", "d", "ingests").error; }},
      {"DeleteAclGrants: no db", [&] { return s.DeleteAclGrants("k", "tenant", "read").error; }},
      {"db not open", [&] { return s.ContentVersion().error; }},
  };
  // The texts are compared whole, so prefixes such as "prepare InsertBase" are part of what
  // callers may rely on. The error must also be marked as not retryable, since repeating the call
  // on a closed store cannot help.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const KnowledgeError error = c.run();
    EXPECT_EQ(error.message, c.message);
    EXPECT_NE(error.code, KnowledgeErrorCode::kOk);
    EXPECT_FALSE(error.retryable);
  }
  // With the flag false the substring path names itself; without a phrase it
  // needs no statement at all.
  SqliteKrStore fresh;
  // This store was not opened and had no EnsureSchema, so its flag has its starting value, false.
  // The quoted x is a phrase and needs a statement, which fails without a database; the bare x on
  // the next line yields no phrase, and the search succeeds.
  EXPECT_EQ(fresh.FtsSearch("t", {"k"}, "\"x\"", 4).error.message, "LikeSearch: no db");
  EXPECT_TRUE(fresh.FtsSearch("t", {"k"}, "x", 4).ok());
}

TEST_F(SqliteStoreTest, ConstraintFailuresCarryTagAndSqliteMessage) {
  auto store = OpenStore();
  // Supplies the rows that the inserts below collide with: base "kb", document "doc", chunk
  // "doc-c0", object "doc-o0", job "job-doc" and grant "acl-doc".
  Populate(*store, "kb", "t1", "doc", 1);
  KnowledgeBase base;
  base.id = "kb";
  base.tenant_id = "t1";
  base.name = "dup";
  // A source is upserted, so a repeated id would not fail. The failure has to come from the
  // missing base, through the foreign key.
  KnowledgeSource orphan;
  orphan.id = "orphan";
  orphan.knowledge_base_id = "kb-missing";
  orphan.tenant_id = "t1";
  orphan.name = "orphan";
  DocumentRow doc;
  doc.id = "doc";
  doc.knowledge_base_id = "kb";
  doc.source_id = "src";
  doc.tenant_id = "t1";
  doc.status = "indexed";
  KnowledgeObject obj;
  obj.id = "doc-o0";
  obj.knowledge_base_id = "kb";
  obj.source_id = "s";
  obj.tenant_id = "t1";
  IngestJob job;
  job.id = "job-doc";
  job.tenant_id = "t1";
  job.knowledge_base_id = "kb";
  job.phase = "x";
  struct Case {
    const char* message;
    KnowledgeError error;
  };
  // Unlike the table of the closed store, this one holds finished errors. The calls run in order
  // while the list is being built, and the loop only compares what they returned.
  const std::vector<Case> cases = {
      {"InsertBase: UNIQUE constraint failed: knowledge_base.id", store->InsertBase(base).error},
      {"UpsertSource step: FOREIGN KEY constraint failed", store->UpsertSource(orphan).error},
      {"InsertDocument step: UNIQUE constraint failed: document.id",
       store->InsertDocument(doc).error},
      {"InsertChunk step: UNIQUE constraint failed: chunk.id",
       store->InsertChunk("doc-c0", "doc", "kb", "t1", 0, "x", 0, "").error},
      {"InsertObject step: UNIQUE constraint failed: knowledge_object.id",
       store->InsertObject(obj).error},
      {"InsertJob step: UNIQUE constraint failed: ingest_job.id", store->InsertJob(job).error},
      {"InsertAcl step: UNIQUE constraint failed: acl_grant.id",
       store->InsertAcl("acl-doc", "t1", "kb", "user", "u", "read").error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.code, KnowledgeErrorCode::kInternal);
    EXPECT_EQ(c.error.message, c.message);
  }
  // The failed chunk insert wrote no second full-text row.
  RawDb raw(DbPath());
  // The count is 1, from Populate. A chunk row and its full-text row have to be written as one
  // unit; otherwise the refused duplicate could leave text "x" in the index for a chunk that has
  // other text.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chunk_fts WHERE chunk_id='doc-c0'"), 1);
}

// ---- Rows written by other means ----

TEST_F(SqliteStoreTest, NullColumnsReadAsEmptyOrZero) {
  auto store = OpenStore();
  // Writes through plain SQL, leaving out the optional columns, because the store itself writes
  // empty strings rather than NULL and could not produce such rows. The vector bytes 00 00 80 3F
  // are 1.0 as a little-endian float.
  RawDb raw(DbPath());
  ASSERT_EQ(
      raw.Exec("INSERT INTO knowledge_base(id,tenant_id,name,created_at_ms,updated_at_ms) "
               "VALUES('kb','t1','n',1,2);"
               "INSERT INTO knowledge_source(id,knowledge_base_id,tenant_id,name) "
               "VALUES('s','kb','t1','n');"
               "INSERT INTO document(id,knowledge_base_id,source_id,tenant_id,status,created_at_ms,"
               "updated_at_ms) VALUES('d','kb','s','t1','indexed',1,2);"
               "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text) "
               "VALUES('c','d','kb','t1',0,'chunk text');"
               "INSERT INTO knowledge_object(id,knowledge_base_id,source_id,tenant_id,text,"
               "created_at_ms) VALUES('o','kb','s','t1','object text',3);"
               "INSERT INTO ingest_job(id,tenant_id,knowledge_base_id,phase,progress,created_at_ms,"
               "updated_at_ms) VALUES('j','t1','kb','uploaded',NULL,1,2);"
               "INSERT INTO sync_state(knowledge_base_id) VALUES('kb');"
               "INSERT INTO embedding(chunk_id,model_id,dim,vector,created_at_ms) "
               "VALUES('c','m',1,x'0000803f',1);"),
      "");
  auto base = store->GetBase("kb");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base.value.description, "");
  EXPECT_EQ(base.value.embedding_model_id, "");
  EXPECT_EQ(base.value.created_by, "");
  // Columns left out of the INSERT do not always read as empty: visibility, status, the source's
  // version and the object's type and revision come back with usable values.
  EXPECT_EQ(base.value.visibility, "private");
  EXPECT_EQ(base.value.status, "active");

  auto sources = store->ListSources("t1", "kb", false);
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources.value.size(), 1u);
  EXPECT_EQ(sources.value[0].connector_json, "");
  EXPECT_EQ(sources.value[0].version, 1);

  auto doc = store->GetDocument("d");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value.title, "");
  EXPECT_EQ(doc.value.byte_size, 0);
  EXPECT_EQ(doc.value.content_hash, "");
  EXPECT_EQ(doc.value.error, "");
  EXPECT_EQ(doc.value.body, "");
  EXPECT_EQ(store->ListDocuments("t1", "kb").value.size(), 1u);

  auto chunks = store->ListChunks("d");
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks.value.size(), 1u);
  EXPECT_EQ(chunks.value[0].metadata_json, "");

  auto obj = store->GetObject("o");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj.value.type, "passage");
  EXPECT_EQ(obj.value.title, "");
  EXPECT_EQ(obj.value.document_id, "");
  EXPECT_EQ(obj.value.revision, 1);
  EXPECT_EQ(obj.value.quality_score, 0.0);

  auto job = store->GetJob("j");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job.value.document_id, "");
  // Progress was given as an explicit NULL, not left out, so a column default cannot supply this
  // zero.
  EXPECT_EQ(job.value.progress, 0.0);
  EXPECT_EQ(job.value.error, "");

  auto sync = store->GetSyncState("kb");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync.value.last_pack_id, "");
  EXPECT_EQ(sync.value.revision, 0);

  // The embedding names no object, so there is no title to find. The row must still be returned,
  // with both fields empty, or such vectors would vanish from the search.
  auto emb = store->LoadEmbeddings("t1", {"kb"}, 8);
  ASSERT_TRUE(emb.ok());
  ASSERT_EQ(emb.value.size(), 1u);
  EXPECT_EQ(emb.value[0].object_id, "");
  EXPECT_EQ(emb.value[0].title, "");
  EXPECT_EQ(emb.value[0].vector, std::vector<float>{1.0f});
}

TEST_F(SqliteStoreTest, EmptyTextIsStoredAsEmptyNotNull) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", 1);
  RawDb raw(DbPath());
  // The counterpart of the NULL test. Populate leaves title, error and body as empty strings, and
  // they have to be stored as '' so that SQL comparing them with '' finds the rows.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM document WHERE title IS NULL OR error IS NULL "
                    "OR body IS NULL"),
            0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM knowledge_base WHERE description IS NULL"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM knowledge_source WHERE connector_json IS NULL"), 0);
}

TEST_F(SqliteStoreTest, EmbeddingBlobIsFloat32LittleEndian) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", 2);
  // Populate already stored a two-float vector for this chunk and model. This call replaces it,
  // and the load below still finds two rows, one per chunk.
  ASSERT_TRUE(store->InsertEmbedding("doc-c0", "doc-o0", "m", 3, {1.0f, -2.0f, 0.5f}, 9).ok());
  RawDb raw(DbPath());
  // Three floats of 4 bytes make 12 bytes, or 24 hex digits. Lowest byte first, 1.0 is 0000803F,
  // -2.0 is 000000C0 and 0.5 is 0000003F. Files already written depend on this layout.
  EXPECT_EQ(raw.Text("SELECT hex(vector) FROM embedding WHERE chunk_id='doc-c0'"),
            "0000803F000000C00000003F");
  EXPECT_EQ(raw.Text("SELECT typeof(vector) FROM embedding WHERE chunk_id='doc-c0'"), "blob");
  EXPECT_EQ(raw.Int("SELECT dim FROM embedding WHERE chunk_id='doc-c0'"), 3);
  EXPECT_EQ(raw.Int("SELECT created_at_ms FROM embedding WHERE chunk_id='doc-c0'"), 9);

  // A BLOB written by other means, shorter than dim floats, reads as empty;
  // the first dim floats of a longer one are read in little-endian order.
  ASSERT_EQ(raw.Exec("UPDATE embedding SET dim=3, vector=x'0000803F000000C0' "
                     "WHERE chunk_id='doc-c0';"
                     "UPDATE embedding SET dim=1, vector=x'000040400000803F00' "
                     "WHERE chunk_id='doc-c1';"),
            "");
  // For doc-c0, dim 3 needs 12 bytes and the blob has 8, so the vector is empty but the row is
  // kept. For doc-c1, dim 1 needs 4 of the 9 bytes; 00004040 is 3.0 and the rest is ignored.
  auto rows = store->LoadEmbeddings("t1", {"kb"}, 8);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.size(), 2u);
  // The rows are told apart by chunk id, so the test does not depend on the order in which they
  // are returned.
  for (const auto& row : rows.value) {
    if (row.chunk_id == "doc-c0") {
      EXPECT_TRUE(row.vector.empty());
    } else {
      EXPECT_EQ(row.vector, std::vector<float>{3.0f});
    }
  }
}

// ---- Cascades on real files ----

TEST_F(SqliteStoreTest, CascadesLeaveNoRowOfWhatTheyRemove) {
  auto store = OpenStore();
  // Two documents share a base and a third has its own. The document cascade can thus be checked
  // against a neighbour in the same base, and the base cascade against another base of the same
  // tenant.
  Populate(*store, "kb", "t1", "doc-a", 3);
  Populate(*store, "kb", "t1", "doc-b", 2);
  Populate(*store, "kb-keep", "t1", "doc-k", 2);
  RawDb raw(DbPath());

  ASSERT_TRUE(store->DeleteDocumentCascade("doc-a").ok());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM document WHERE id='doc-a'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chunk WHERE document_id='doc-a'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM knowledge_object WHERE document_id='doc-a'"), 0);
  // Embeddings are matched here through the chunk id: 'doc-a-%' covers doc-a-c0 to doc-a-c2 and
  // leaves the rows of doc-b out.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM embedding WHERE chunk_id LIKE 'doc-a-%'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chunk_fts WHERE document_id='doc-a'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chunk_fts WHERE document_id='doc-b'"), 2);

  ASSERT_TRUE(store->DeleteKnowledgeBaseCascade("kb").ok());
  // The list includes tables that the document cascade was not checked for, such as the job, grant
  // and sync rows. By now doc-b is the only document of the base, so its rows are what the base
  // cascade has to find.
  for (const char* table : {"knowledge_source", "document", "chunk", "knowledge_object",
                            "ingest_job", "acl_grant", "sync_state", "chunk_fts"}) {
    EXPECT_EQ(
        raw.Int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE knowledge_base_id='kb'"), 0)
        << table;
  }
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM knowledge_base WHERE id='kb'"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM embedding WHERE chunk_id LIKE 'doc-b-%'"), 0);
  // The other base is whole.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chunk WHERE knowledge_base_id='kb-keep'"), 2);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chunk_fts WHERE knowledge_base_id='kb-keep'"), 2);
  // Populate wrote 3 + 2 + 2 = 7 embeddings. Only the two of doc-k may remain, so this also
  // catches rows that the id patterns above would miss.
  EXPECT_EQ(raw.Count("embedding"), 2);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM acl_grant WHERE knowledge_base_id='kb-keep'"), 1);
}

TEST_F(SqliteStoreTest, InjectedFailuresLeaveEveryTableUnchanged) {
  // inject is SQL that makes one later delete fail inside SQLite, and message is the full text
  // expected from the cascade. Two cases swap chunk_fts for a plain table, because SQLite does not
  // allow triggers on virtual tables such as an FTS5 index.
  struct Case {
    const char* what;
    const char* inject;
    bool base_cascade;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"document delete trigger, document cascade",
       "CREATE TRIGGER no_doc_delete BEFORE DELETE ON document "
       "BEGIN SELECT RAISE(ABORT,'document delete blocked'); END;",
       false, "DeleteDocumentCascade: document delete blocked"},
      {"document delete trigger, base cascade",
       "CREATE TRIGGER no_doc_delete BEFORE DELETE ON document "
       "BEGIN SELECT RAISE(ABORT,'document delete blocked'); END;",
       true, "DeleteKnowledgeBaseCascade: document delete blocked"},
      {"plain chunk_fts refusing deletes, document cascade",
       "DROP TABLE chunk_fts;"
       "CREATE TABLE chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id);"
       "INSERT INTO chunk_fts SELECT text,id,document_id,knowledge_base_id,tenant_id FROM chunk;"
       "CREATE TRIGGER no_fts_delete BEFORE DELETE ON chunk_fts "
       "BEGIN SELECT RAISE(ABORT,'fts delete refused'); END;",
       false, "DeleteDocumentCascade: fts delete refused"},
      {"plain chunk_fts refusing deletes, base cascade",
       "DROP TABLE chunk_fts;"
       "CREATE TABLE chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id);"
       "INSERT INTO chunk_fts SELECT text,id,document_id,knowledge_base_id,tenant_id FROM chunk;"
       "CREATE TRIGGER no_fts_delete BEFORE DELETE ON chunk_fts "
       "BEGIN SELECT RAISE(ABORT,'fts delete refused'); END;",
       true, "DeleteKnowledgeBaseCascade: fts delete refused"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file per case, because the triggers and the replaced table stay in the database and would
    // disturb the next case.
    const auto path = scratch_.path() / ("inject" + std::to_string(round++) + ".sqlite");
    SqliteKrStore store;
    ASSERT_TRUE(store.Open(path.string()).ok());
    ASSERT_TRUE(store.EnsureSchema().ok());
    Populate(store, "kb", "t1", "doc", 3);
    RawDb raw(path);
    // The injection comes after Populate and before the snapshot. It may itself rebuild chunk_fts,
    // and that change must not be counted as damage done by the cascade.
    ASSERT_EQ(raw.Exec(c.inject), "");
    const std::string before = raw.Snapshot();
    auto result = c.base_cascade ? store.DeleteKnowledgeBaseCascade("kb")
                                 : store.DeleteDocumentCascade("doc");
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInternal);
    EXPECT_EQ(result.error.message, c.message);
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open with its earlier deletes. The snapshots are equal only if the store itself rolls the
    // whole cascade back.
    EXPECT_EQ(raw.Snapshot(), before);
    // The store stays usable: no transaction is left open.
    EXPECT_TRUE(store.IncrQuota("t1", "20260101", "ingests").ok());
  }
}

TEST_F(SqliteStoreTest, HeldWriteLockFailsDocumentCascadeAndWaitsForBaseCascade) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", 2);
  RawDb holder(DbPath());
  RawDb checker(DbPath());
  // Two raw connections are used so that the one holding the lock is not also the one that looks
  // at the rows.
  const std::string before = checker.Snapshot();

  // IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until its first
  // statement, and the cascade would not be blocked.
  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
  const auto start = std::chrono::steady_clock::now();
  auto blocked = store->DeleteDocumentCascade("doc");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(blocked.error.code, KnowledgeErrorCode::kInternal);
  EXPECT_EQ(blocked.error.message, "database is locked");
  // The lower bound shows that the store waits for the lock before it gives up, and the upper
  // bound that it does not wait several times over. The margins leave room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(12000));
  ASSERT_EQ(holder.Exec("ROLLBACK"), "");
  EXPECT_EQ(checker.Snapshot(), before);

  ASSERT_EQ(holder.Exec("BEGIN IMMEDIATE"), "");
  // The lock is released after 200 ms, far less than the 4.5 seconds that the first cascade waited
  // at least, so this cascade should get the lock and succeed. The holder wrote nothing, so its
  // COMMIT changes no rows.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Exec("COMMIT");
  });
  auto waited_out = store->DeleteKnowledgeBaseCascade("kb");
  // Joined before the checks, so the helper thread is finished with the holder connection before
  // the test leaves this scope.
  release.join();
  EXPECT_TRUE(waited_out.ok()) << waited_out.error.message;
  EXPECT_EQ(checker.Count("chunk"), 0);
  EXPECT_EQ(checker.Count("knowledge_base"), 0);
}

// ---- Content version ----

std::string Version(const IKrStore& store) {
  auto version = store.ContentVersion();
  EXPECT_TRUE(version.ok()) << version.error.message;
  return version.value;
}

TEST_F(SqliteStoreTest, ContentVersionMovesWithEveryWriteButNotWithReadsOrQuota) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", 2);
  IKrStore& s = *store;
  // moves tells whether the token must differ after run. The cases share one store and their order
  // matters: the document cascade comes after those that need "doc", and opening the file again
  // comes last.
  struct Case {
    const char* what;
    bool moves;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"LoadEmbeddings", false, [&] { ASSERT_TRUE(s.LoadEmbeddings("t1", {"kb"}, 10).ok()); }},
      {"FtsSearch", false, [&] { ASSERT_TRUE(s.FtsSearch("t1", {"kb"}, "\"text\"", 4).ok()); }},
      {"IncrQuota", false, [&] { ASSERT_TRUE(s.IncrQuota("t1", "20240102", "retrieves").ok()); }},
      {"IncrQuota new day", false,
       [&] { ASSERT_TRUE(s.IncrQuota("t1", "20240103", "retrieves").ok()); }},
      {"write changing nothing", false,
       [&] { ASSERT_TRUE(s.DeleteAclGrants("kb-none", "tenant", "read").ok()); }},
      {"InsertEmbedding", true,
       [&] {
         ASSERT_TRUE(s.InsertEmbedding("doc-c0", "doc-o0", "m", 2, {3, 4}, 2).ok());
       }},
      {"InsertChunk", true,
       [&] { ASSERT_TRUE(s.InsertChunk("doc-c9", "doc", "kb", "t1", 9, "x", 1, "{}").ok()); }},
      {"UpdateDocumentStatus", true,
       [&] { ASSERT_TRUE(s.UpdateDocumentStatus("doc", "indexed", "").ok()); }},
      {"DeleteDocumentCascade", true, [&] { ASSERT_TRUE(s.DeleteDocumentCascade("doc").ok()); }},
      {"EnsureSchema", true, [&] { ASSERT_TRUE(s.EnsureSchema().ok()); }},
      {"Open of the same file", true, [&] { ASSERT_TRUE(s.Open(DbPath().string()).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, so a case is judged only by its own effect. A quota count is a
    // write that must keep the token, while setting the status "indexed" on a document that
    // already has it must change it.
    const std::string before = Version(s);
    c.run();
    const std::string after = Version(s);
    if (c.moves) {
      EXPECT_NE(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// Reads run on their own connections while the write connection writes:
// every read succeeds, what the readers count only grows, the
// content version moves with each write and not with the reads, and quota
// counts from many threads stay exact.
TEST_F(SqliteStoreTest, ReadersWhileWritingSeeCommittedRowsAndCountsStayExact) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc0", 2);
  IKrStore& s = *store;
  // Populate granted "admin" on the base to user u1, which must also cover the "read" asked for in
  // the loop.
  Principal owner;
  owner.tenant_id = "t1";
  owner.user_id = "u1";
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Kept per thread, because only the order of one thread's own reads is defined. Another
      // thread may well have seen a later commit already.
      size_t last_hits = 0;
      int64_t last_count = 0;
      while (writing.load()) {
        // The limit of 1000 is well above the 62 chunks at the end, so it cannot hide growth or
        // make a count stand still.
        auto hits = s.FtsSearch("t1", {"kb"}, "\"searchable\"", 1000);
        auto count = s.CountEmbeddings("t1", {"kb"});
        if (!hits.ok() || !count.ok() || !s.HasPermission(owner, "kb", "read")) {
          ++failures;
          // A failed round skips the quota count and the read counter alike, which keeps the two
          // equal.
          continue;
        }
        std::vector<std::string> chunk_ids;
        for (const FtsHit& hit : hits.value) chunk_ids.push_back(hit.chunk_id);
        if (!s.GetHitDetails(chunk_ids, {"doc0"}).ok()) ++failures;
        // The writer only adds rows, so a smaller number than before would mean that a later read
        // saw an older state of the database.
        if (hits.value.size() < last_hits || count.value < last_count) ++failures;
        last_hits = hits.value.size();
        last_count = count.value;
        (void)s.IncrQuota("t1", "20260101", "retrieves");
        // Raised once for each IncrQuota call. The final quota can therefore be compared with this
        // counter, and an increment lost between threads would show as a difference.
        ++reads;
      }
    });
  }
  std::string version = Version(s);
  for (int d = 1; d <= 20; ++d) {
    const std::string doc = "doc" + std::to_string(d);
    DocumentRow row;
    row.id = doc;
    row.knowledge_base_id = "kb";
    row.source_id = "src-kb";
    row.tenant_id = "t1";
    row.status = "indexed";
    ASSERT_TRUE(s.InsertDocument(row).ok());
    for (int i = 0; i < 3; ++i) {
      const std::string chunk = doc + "-c" + std::to_string(i);
      const std::string text = "searchable text of " + chunk;
      // There is no InsertFts here; InsertChunk alone has to make the text searchable, or the
      // readers and the final count would miss these chunks.
      ASSERT_TRUE(s.InsertChunk(chunk, doc, "kb", "t1", i, text, 1, "{}").ok());
      ASSERT_TRUE(s.InsertEmbedding(chunk, chunk, "m", 2, {1.0f, 2.0f}, 1).ok());
    }
    // Checked once per document, while the readers are adding quota counts. The token has to
    // reflect the seven inserts of this round.
    const std::string now = Version(s);
    EXPECT_NE(now, version) << doc;
    version = now;
  }
  // Let the readers meet the last writes, then stop them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const int reads_at_end = reads.load();
  // Waits for eight more rounds among the four readers, so that some begin after the last write.
  // The deadline keeps a stuck reader from blocking this loop without end.
  while (reads.load() < reads_at_end + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Read after the joins, when neither number can change any more.
  EXPECT_EQ(s.GetQuota("t1", "20260101", "retrieves"), reads.load());
  EXPECT_EQ(Version(s), version);  // reads and quota counts did not move it
  auto hits = s.FtsSearch("t1", {"kb"}, "\"searchable\"", 1000);
  ASSERT_TRUE(hits.ok());
  // Two chunks from Populate and three for each of the 20 documents: 2 + 60 = 62.
  EXPECT_EQ(hits.value.size(), 2u + 20u * 3u);
  EXPECT_EQ(s.CountEmbeddings("t1", {"kb"}).value, 2 + 20 * 3);
}

// Inside a transaction the store's own reads see the unit's uncommitted rows
// (they go to the write connection, not to a read connection), while another
// thread reads the last commit at once, without waiting for the unit.
TEST_F(SqliteStoreTest, TransactionReadsSeeTheirOwnRowsAndOthersTheLastCommit) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc0", 1);
  IKrStore& s = *store;
  // Returns the first error it meets, so that the unit around it fails with that error instead of
  // going on with half a document.
  auto add_document = [&s](const std::string& doc) -> KnowledgeStatusOr<void> {
    DocumentRow row;
    row.id = doc;
    row.knowledge_base_id = "kb";
    row.source_id = "src-kb";
    row.tenant_id = "t1";
    row.status = "indexed";
    row.title = "title of " + doc;
    if (auto inserted = s.InsertDocument(row); !inserted.ok()) return inserted;
    const std::string chunk = doc + "-c0";
    const std::string text = "uncommitted words of " + chunk;
    if (auto inserted = s.InsertChunk(chunk, doc, "kb", "t1", 0, text, 1, "{}"); !inserted.ok()) {
      return inserted;
    }
    return s.InsertFts(text, chunk, doc, "kb", "t1");
  };

  // The starting values are the ones that fail the checks below. If the unit stopped before
  // reaching its reads, the test could not pass by accident.
  bool inside_saw_rows = false;
  std::future_status other_status = std::future_status::deferred;
  bool other_saw_document = true;
  std::thread other;
  auto unit = s.RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    // The document, its chunk and its full-text row are written but not committed while the reads
    // that follow run on this thread.
    if (auto added = add_document("docT"); !added.ok()) return added;
    auto document = s.GetDocument("docT");
    auto hits = s.FtsSearch("t1", {"kb"}, "\"uncommitted\"", 10);
    auto details = s.GetHitDetails({}, {"docT"});
    inside_saw_rows = document.ok() && hits.ok() && hits.value.size() == 1 && details.ok() &&
                      details.value.title_by_document.count("docT") == 1;
    std::promise<bool> seen;
    std::future<bool> answer = seen.get_future();
    // A separate thread is needed because reads on this one belong to the open unit. It is joined
    // only after the unit has ended: joining in here would hang if the reader were waiting for the
    // unit to finish.
    other = std::thread([&s, &seen] { seen.set_value(s.GetDocument("docT").ok()); });
    // Five seconds is the limit for a read that should return at once. On a timeout the status is
    // not ready, and the check after the unit reports it.
    other_status = answer.wait_for(std::chrono::seconds(5));
    if (other_status == std::future_status::ready) other_saw_document = answer.get();
    return KnowledgeStatusOr<void>::Ok();
  });
  other.join();
  ASSERT_TRUE(unit.ok()) << unit.error.message;
  EXPECT_TRUE(inside_saw_rows);
  EXPECT_EQ(other_status, std::future_status::ready) << "a reader waited for the unit";
  EXPECT_FALSE(other_saw_document) << "a reader saw uncommitted rows";

  // Committed: every thread sees it. A failing unit leaves nothing.
  std::thread after([&s] { EXPECT_TRUE(s.GetDocument("docT").ok()); });
  after.join();
  // The rows of docR are visible inside the unit, and then the returned failure has to undo them.
  // No exception is involved; the result of the function alone decides between commit and
  // rollback.
  auto failed = s.RunInTransaction([&]() -> KnowledgeStatusOr<void> {
    if (auto added = add_document("docR"); !added.ok()) return added;
    EXPECT_TRUE(s.GetDocument("docR").ok());
    return KnowledgeStatusOr<void>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInternal, "stop"));
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(s.GetDocument("docR").ok());
  auto hits = s.FtsSearch("t1", {"kb"}, "\"uncommitted\"", 10);
  ASSERT_TRUE(hits.ok());
  // The text of docR contained "uncommitted" too. A single hit shows that the rollback also
  // removed its row from the full-text index.
  ASSERT_EQ(hits.value.size(), 1u);
  EXPECT_EQ(hits.value[0].document_id, "docT");
}

TEST_F(SqliteStoreTest, ContentVersionMovesWithCommitsOfOtherConnectionsAndProcesses) {
  auto store = OpenStore();
  Populate(*store, "kb", "t1", "doc", 1);
  const std::string start = Version(*store);

  // Another store on the same file, in this process.
  auto other = OpenStore();
  // Opening the second store ran EnsureSchema on the file, which can move the token by itself. A
  // new starting point makes sure that the next difference is due to the embedding.
  const std::string after_other_open = Version(*store);
  ASSERT_TRUE(other->InsertEmbedding("doc-c0", "doc-o0", "m", 2, {5, 6}, 3).ok());
  const std::string after_other_write = Version(*store);
  EXPECT_NE(after_other_write, after_other_open);
  EXPECT_NE(after_other_write, start);

  // A plain connection's committed transaction.
  RawDb raw(DbPath());
  // This connection bypasses the stores, so they get no call that could tell them about the
  // change. The token has to pick it up from the database file.
  ASSERT_EQ(raw.Exec("UPDATE chunk SET text='changed' WHERE id='doc-c0'"), "");
  const std::string after_raw = Version(*store);
  EXPECT_NE(after_raw, after_other_write);

  // Another process.
  const std::string command =
      std::string("'") + KR_STORE_CHILD_WRITER + "' '" + DbPath().string() + "' t1 kb child-doc 1";
  // system() returns only when the child has ended, so its commit is complete before the version
  // is read. The single quotes keep paths with spaces as one argument for the shell.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_NE(Version(*store), after_raw);
}

TEST_F(SqliteStoreTest, ContentVersionNeverRepeatsAcrossStoresOrFiles) {
  // Fresh stores on fresh files start from the same SQLite counters; the
  // tokens still differ, so a cache keyed by them cannot mix the files up.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // The store is destroyed at the end of each round, so the next one may get the same address.
    // The token has to differ even then, and although the same steps were run on a new file.
    auto store = std::make_unique<SqliteKrStore>();
    const auto path = scratch_.path() / ("v" + std::to_string(i) + ".sqlite");
    ASSERT_TRUE(store->Open(path.string()).ok());
    ASSERT_TRUE(store->EnsureSchema().ok());
    seen.push_back(Version(*store));
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

// ---- Another process on the same file ----

TEST_F(SqliteStoreTest, ChildProcessWritesWhileParentSearches) {
  auto store = OpenStore();
  // Zero chunks: this creates the base and the parent document without adding text, so the totals
  // at the end contain only what the two processes write.
  Populate(*store, "kb", "t1", "parent-doc", 0);
  constexpr int kChildChunks = 300;
  constexpr int kParentChunks = 150;
  const std::string command = std::string("'") + KR_STORE_CHILD_WRITER + "' '" + DbPath().string() +
                              "' t1 kb child-doc " + std::to_string(kChildChunks);
  // Starts at -1, so the check for 0 passes only if the command ran and its status was stored.
  int child_status = -1;
  // system() blocks its caller, so it gets a thread of its own and the two processes can write at
  // the same time. Both use one file and have to wait for each other's write lock instead of
  // failing.
  std::thread child([&] { child_status = std::system(command.c_str()); });

  int failures = 0;
  for (int i = 0; i < kParentChunks; ++i) {
    const std::string id = "parent-" + std::to_string(i);
    const std::string text = "shared ledger entry written by " + id;
    if (!store->InsertChunk(id, "parent-doc", "kb", "t1", i, text, 1, "").ok()) ++failures;
    if (!store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("ledger entry"), 32).ok()) ++failures;
    // "by" has two characters, fewer than the three a trigram index needs, so the index cannot
    // find it. The store still has to answer without an error while the other process writes.
    if (!store->FtsSearch("t1", {"kb"}, "\"by\"", 8).ok()) ++failures;
  }
  // The join comes first because it makes child_status readable here and ensures that the child
  // has written its last chunk before anything is counted.
  child.join();
  EXPECT_EQ(child_status, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store->ListChunks("child-doc").value.size(), size_t{kChildChunks});
  EXPECT_EQ(store->ListChunks("parent-doc").value.size(), size_t{kParentChunks});
  auto hits = store->FtsSearch("t1", {"kb"}, EscapeFtsQuery("ledger entry"), 100000);
  ASSERT_TRUE(hits.ok());
  // The limit of 100000 is far above the expected 300 + 150 = 450 hits, so a missing or doubled
  // row from either process changes the number.
  EXPECT_EQ(hits.value.size(), size_t{kChildChunks + kParentChunks});
  RawDb raw(DbPath());
  // Counted in the table itself: one full-text row per chunk, with none lost or repeated when the
  // two writers took turns.
  EXPECT_EQ(raw.Count("chunk_fts"), kChildChunks + kParentChunks);
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
