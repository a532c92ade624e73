// The cache of decoded embedding rows: served while the store is unchanged,
// read afresh after any write (through the store, through a second store on
// the same file, from a plain connection), and answers with and without it
// are the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>

#include "retrieval_test_support.h"
#include "src/embedding_row_cache.h"
#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {
namespace {

using testing::BagOfWordsEmbeddingClient;
using testing::ChunkIds;
using ::testing::ElementsAreArray;
using testing::FakeRuntime;
using testing::Request;
using testing::StoreFixture;

// Drives CachedEmbeddingRows against a real SQLite file and judges it mostly by pointer identity:
// the same pointer means the cache answered, another one means a fresh load. Each test starts from
// emptied caches and one document of three chunks, embedded by hashed words so that expected
// vectors can be computed in the test. The tests then write from several connections, vary the
// scope, close the store, and compare whole retrievals made with the cache emptied and filled.
constexpr int kDims = 16;

class EmbeddingRowCacheTest : public ::testing::Test {
 protected:
  // Both caches outlive a single test, so they are emptied first; otherwise the entry counts
  // checked below would include what an earlier test left.
  void SetUp() override {
    EmbeddingRowCacheClear();
    HnswCacheClear();
    fixture.AddBase("kb1", "t1");
    fixture.AddDocument(
        "d1", "kb1", "t1", "Policies",
        {"refunds are paid within ten days", "delivery takes a week", "refund desk opening hours"},
        &embedder);
  }

  // The cap of 50000 is far above any row count used here, so only a test that lowers scan_cap
  // sees a capped load.
  EmbeddingRowScope Scope(int dims = kDims) {
    return EmbeddingRowScope{&fixture.store(), "t1", {"kb1"}, 50000, dims};
  }

  // Opens the fixture's own database file through another store object, so its writes never pass
  // through fixture.store().
  std::unique_ptr<IKrStore> SecondStore() {
    auto store = NewSqliteKrStore();
    EXPECT_TRUE(store->Open((fixture.dir() / "edge.sqlite").string()).ok());
    return store;
  }

  BagOfWordsEmbeddingClient embedder{kDims};
  StoreFixture fixture;
};

// Keeps the order of the rows, and ElementsAreArray compares in order, so a reordered load fails
// as well as a missing row.
std::vector<std::string> RowChunks(const EmbeddingRows& rows) {
  std::vector<std::string> ids;
  for (const EmbRow& row : rows.rows) ids.push_back(row.chunk_id);
  return ids;
}

TEST_F(EmbeddingRowCacheTest, UnchangedStoreIsServedFromTheCacheQuotaCountingIncluded) {
  const auto first = CachedEmbeddingRows(Scope());
  ASSERT_TRUE(first->count_ok && first->load_ok);
  EXPECT_EQ(first->row_count, 3);
  EXPECT_THAT(RowChunks(*first), ElementsAreArray({"d1-c0", "d1-c1", "d1-c2"}));
  ASSERT_EQ(first->vectors.size(), 3u);
  EXPECT_EQ(first->vectors[1], testing::BagOfWordsVector("delivery takes a week", kDims));
  EXPECT_TRUE(first->rows[1].vector.empty());  // moved into `vectors`
  // The digest must match the vectors exactly: SearchVectorsTopKWithChecksum takes such a value
  // without recomputing it, and a stale one could let an index built from other rows answer.
  EXPECT_EQ(first->checksum, RowsChecksum(first->vectors));

  // Compares the pointers, not the contents, so an equal but reloaded result would fail here.
  EXPECT_EQ(CachedEmbeddingRows(Scope()), first);
  // Every retrieval counts its quota; that write must not empty the cache.
  ASSERT_TRUE(fixture.store().IncrQuota("t1", "20240102", "retrieves").ok());
  EXPECT_EQ(CachedEmbeddingRows(Scope()), first);
}

TEST_F(EmbeddingRowCacheTest, EveryKindOfWriteIsSeenByTheNextRead) {
  auto second = SecondStore();
  const std::vector<float> replaced = testing::BagOfWordsVector("replaced vector words", kDims);
  struct Case {
    const char* what;
    std::function<void()> write;
    std::vector<std::string> chunks;
  };
  // The cases run in turn on one database, each list building on the last: 3 rows become 4, stay 4
  // with one vector changed, fall to 3, then to 2. The second case matters most, as neither the
  // row count nor the chunk ids show that anything changed.
  const std::vector<Case> cases = {
      {"a document through the store",
       [&] { fixture.AddDocument("d2", "kb1", "t1", "More", {"returns desk"}, &embedder); },
       {"d1-c0", "d1-c1", "d1-c2", "d2-c0"}},
      {"a replaced vector through a second store (same row count)",
       [&] {
         ASSERT_TRUE(second->InsertEmbedding("d1-c1", "d1-o1", "m", kDims, replaced, 2).ok());
       },
       {"d1-c0", "d1-c1", "d1-c2", "d2-c0"}},
      {"a deleted document through a second store",
       [&] { ASSERT_TRUE(second->DeleteDocumentCascade("d2").ok()); },
       {"d1-c0", "d1-c1", "d1-c2"}},
      {"a deleted row from a plain connection",
       [&] {
         // Goes round the store class altogether, so the change can be noticed only through the
         // database itself. Just the embedding row is deleted, not its chunk, so the expected
         // row_count of 2 follows the embeddings.
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((fixture.dir() / "edge.sqlite").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "DELETE FROM embedding WHERE chunk_id='d1-c0'", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       {"d1-c1", "d1-c2"}},
  };
  auto previous = CachedEmbeddingRows(Scope());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    // The first read after the write must give a new result, and the repeat below must give that
    // same one; a cache that merely stopped keeping entries would fail the repeat.
    const auto read = CachedEmbeddingRows(Scope());
    EXPECT_NE(read, previous);
    EXPECT_THAT(RowChunks(*read), ElementsAreArray(c.chunks));
    EXPECT_EQ(read->row_count, static_cast<int64_t>(c.chunks.size()));
    EXPECT_EQ(CachedEmbeddingRows(Scope()), read);  // kept again
    previous = read;
  }
  const auto last = CachedEmbeddingRows(Scope());
  // Guards the index below: with d1-c0 gone, d1-c1 is row 0, and its vector must be the one the
  // second store wrote two cases earlier.
  ASSERT_EQ(RowChunks(*last)[0], "d1-c1");
  EXPECT_EQ(last->vectors[0], replaced);
}

TEST_F(EmbeddingRowCacheTest, ScopesAreKeptApart) {
  const auto rows16 = CachedEmbeddingRows(Scope());
  // A query of another dimension: the same rows loaded, none of its length.
  const auto rows8 = CachedEmbeddingRows(Scope(8));
  EXPECT_EQ(rows8->loaded_rows, 3u);
  EXPECT_TRUE(rows8->vectors.empty());
  // Reading with 8 dimensions in between must not replace the 16-dimension entry.
  EXPECT_EQ(CachedEmbeddingRows(Scope()), rows16);

  // The knowledge base stays kb1 and only the tenant differs, so rows cached for t1 must not be
  // handed to t2.
  EmbeddingRowScope other_tenant = Scope();
  other_tenant.tenant_id = "t2";
  EXPECT_EQ(CachedEmbeddingRows(other_tenant)->loaded_rows, 0u);
  // The cap limits the vectors loaded, not the count: 2 vectors come back while row_count stays 3.
  // The uncapped read that follows must still give 3, so the cap has to be part of what tells
  // entries apart.
  EmbeddingRowScope capped = Scope();
  capped.scan_cap = 2;
  EXPECT_EQ(CachedEmbeddingRows(capped)->vectors.size(), 2u);
  EXPECT_EQ(CachedEmbeddingRows(capped)->row_count, 3);
  EXPECT_EQ(CachedEmbeddingRows(Scope())->vectors.size(), 3u);
}

TEST_F(EmbeddingRowCacheTest, ClosedStoreIsNeverCached) {
  fixture.store().Close();
  const auto read = CachedEmbeddingRows(Scope());
  EXPECT_FALSE(read->count_ok);
  EXPECT_FALSE(read->load_ok);
  // A failed read that was kept would go on answering after the store worked again.
  EXPECT_EQ(EmbeddingRowCacheEntryCount(), 0u);
}

// Rows written in one transaction: chunk, full-text row and embedding each.
void SeedChunks(const std::filesystem::path& db_path, int count, int dims) {
  static const char* const kWords[] = {"refund",  "parcel", "warranty", "invoice", "delivery",
                                       "battery", "repair", "card",     "balance", "customs",
                                       "express", "claim",  "photo",    "damage",  "order"};
  // A fixed seed gives the same texts, and so the same vectors, on every run.
  std::mt19937 gen(7);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // One transaction spares a commit for each of the inserts, three per chunk.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* chunk = nullptr;
  sqlite3_stmt* fts = nullptr;
  sqlite3_stmt* emb = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text)"
                     " VALUES(?,'d1','kb1','t1',?,?)",
                     -1, &chunk, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,"
                     "tenant_id) VALUES(?,?,'d1','kb1','t1')",
                     -1, &fts, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO embedding(chunk_id,knowledge_object_id,model_id,dim,vector,"
                     "created_at_ms) VALUES(?,'','m',?,?,1)",
                     -1, &emb, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    std::string text;
    // Picks six words out of the 15, repeats allowed, so the buckets of each vector add up to 6.
    for (int w = 0; w < 6; ++w) text += std::string(w ? " " : "") + kWords[gen() % 15];
    const std::vector<float> v = testing::BagOfWordsVector(text, dims);
    // SQLITE_TRANSIENT makes SQLite copy the bytes. Resetting a statement keeps its bindings,
    // while `id`, `text` and `v` die at the end of each pass.
    sqlite3_bind_text(chunk, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(chunk, 2, i);
    sqlite3_bind_text(chunk, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(fts, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(fts, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(emb, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(emb, 2, dims);
    // The vector is stored as its raw floats, so 16 dimensions make a blob of 64 bytes.
    sqlite3_bind_blob(emb, 3, v.data(), static_cast<int>(v.size() * sizeof(float)),
                      SQLITE_TRANSIENT);
    for (sqlite3_stmt* stmt : {chunk, fts, emb}) {
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(stmt);
    }
  }
  // Statements must be finalized before the close, since sqlite3_close refuses a connection that
  // still has some open.
  for (sqlite3_stmt* stmt : {chunk, fts, emb}) sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(EmbeddingRowCacheTest, AnswersWithAndWithoutTheCacheAreEqual) {
  // 700 rows go through the HNSW index; a scan cap of 600 adds the capped
  // path, whose count, stage and counter must come back on cached answers.
  SeedChunks(fixture.dir() / "edge.sqlite", 700, kDims);
  KnowledgeRuntimeConfig config;
  config.vector_scan_cap = 600;
  FakeRuntime runtime(fixture.store(), config);
  // The query vectors need the length of the seeded ones, since rows of another length are left
  // out of the search.
  runtime.embedder = std::make_shared<BagOfWordsEmbeddingClient>(kDims);
  // Builds the HNSW index beforehand, so that neither answer of a compared pair is the one that
  // builds it. With at most 703 rows, 703 / 512 gives one build thread, and the rows enter the
  // graph in order.
  ASSERT_TRUE(runtime.Retrieve(Request("t1", "warm up the index")).ok());

  const std::vector<std::string> queries = {"refund card balance", "parcel delivery express",
                                            "warranty repair claim", "damage photo",
                                            "nothing matches this"};
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    // Empties only the decoded rows; the HNSW index stays, and its checksum still fits because the
    // reloaded rows are the same.
    EmbeddingRowCacheClear();
    const auto fresh = runtime.Retrieve(Request("t1", query));
    // Shows that the first answer filled the cache; without this, the second could be another
    // fresh load and the comparison would prove nothing.
    ASSERT_EQ(EmbeddingRowCacheEntryCount(), 1u);
    const auto cached = runtime.Retrieve(Request("t1", query));
    ASSERT_TRUE(fresh.ok() && cached.ok());
    const RetrieveResponse& a = fresh.value;
    const RetrieveResponse& b = cached.value;
    EXPECT_EQ(a.strategy_applied, "R1");
    EXPECT_THAT(a.trace.stages, ::testing::Contains("vector_hnsw"));
    // 703 is the 3 fixture chunks plus the 700 seeded ones, counted before the cap of 600 applies.
    EXPECT_THAT(a.trace.stages, ::testing::Contains("vector_rows:703"));
    EXPECT_EQ(ChunkIds(b.evidence), ChunkIds(a.evidence));
    ASSERT_EQ(b.evidence.size(), a.evidence.size());
    for (size_t i = 0; i < a.evidence.size(); ++i) {
      // Scores are compared exactly, with no tolerance, as both answers come from the same vectors
      // and index.
      EXPECT_EQ(b.evidence[i].score, a.evidence[i].score);
      EXPECT_EQ(b.evidence[i].text, a.evidence[i].text);
      EXPECT_EQ(b.evidence[i].title, a.evidence[i].title);
      EXPECT_EQ(b.evidence[i].cite, a.evidence[i].cite);
      EXPECT_EQ(b.evidence[i].object_id, a.evidence[i].object_id);
    }
    EXPECT_EQ(b.context_text, a.context_text);
    // The stages include the row count, so a cached answer that lost it would differ here.
    EXPECT_EQ(b.trace.stages, a.trace.stages);
    EXPECT_EQ(b.degraded_reasons, a.degraded_reasons);
    EXPECT_EQ(b.trace.vec_candidates, a.trace.vec_candidates);
    EXPECT_EQ(b.trace.fts_candidates, a.trace.fts_candidates);
  }
  // The warm-up and two answers per query, each capped.
  EXPECT_EQ(runtime.counter(KrCounter::kVectorScanCapped),
            static_cast<int64_t>(1 + 2 * queries.size()));
}

}  // namespace
}  // namespace vexa::modules::knowledge
