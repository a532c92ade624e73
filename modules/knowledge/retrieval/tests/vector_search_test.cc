// SearchVectorsTopK: the exact scan, the HNSW path with its process-wide
// index cache, the choice between them, and rows or queries that hold
// nothing searchable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {
namespace {

using Rows = std::vector<std::vector<float>>;

// The fixed seed gives a test the same rows on each run with the same standard library. Normal
// draws in every dimension spread the rows over all directions, so a row searched for has itself
// as its best cosine match.
Rows RandomRows(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  Rows rows(count, std::vector<float>(dim));
  for (auto& row : rows) {
    for (float& v : row) v = dist(gen);
  }
  return rows;
}

// Keeps the order of the hits, so comparing two results this way checks their ranking and not just
// which rows were found.
std::vector<size_t> RowIndexes(const std::vector<VectorSearchHit>& hits) {
  std::vector<size_t> out;
  for (const auto& hit : hits) out.push_back(hit.row_index);
  return out;
}

// Fields not set here, such as ann_min_rows and hnsw_ef_search, keep the defaults of the options
// type. Tests that need other values change the returned copy.
VectorSearchOptions Options(const std::string& mode, int k = 8) {
  VectorSearchOptions options;
  options.mode = mode;
  options.k = k;
  return options;
}

// The index cache and the build thread cap outlive a single test, so each test starts from an
// empty cache. Without that, the expectations on rebuilt and on the entry count would depend on
// which tests ran before.
class VectorSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { HnswCacheClear(); }
  void TearDown() override {
    // A cap of 0 removes the limit that the parallel build test sets, even if that test ends
    // early.
    HnswSetBuildThreadCap(0);
    HnswCacheClear();
  }
};

TEST_F(VectorSearchTest, BruteRanksByCosineAndSkipsRowsOfOtherLength) {
  const std::vector<float> query = {1.0f, 0.0f};
  // Against the query (1, 0), row 4 scores 2/2 = 1, row 1 scores 1/sqrt(2) = 0.707, row 0 scores 0
  // and row 5 scores -1. Rows 2 and 3 hold zero and three values instead of two, so they get no
  // score and no hit.
  const Rows rows = {{0.0f, 1.0f},       {1.0f, 1.0f}, {},
                     {1.0f, 0.0f, 0.0f}, {2.0f, 0.0f}, {-1.0f, 0.0f}};
  VectorSearchStats stats;
  const auto hits = SearchVectorsTopK(query, rows, Options("brute", 10), &stats);
  EXPECT_THAT(RowIndexes(hits), ::testing::ElementsAre(4, 1, 0, 5));
  EXPECT_FLOAT_EQ(hits[0].similarity, 1.0f);
  EXPECT_NEAR(hits[1].similarity, std::sqrt(0.5), 1e-6);
  EXPECT_FLOAT_EQ(hits[3].similarity, -1.0f);
  EXPECT_EQ(stats.mode, "brute");
  // Counts the rows passed in, including the two that cannot be scored.
  EXPECT_EQ(stats.rows, 6);
  EXPECT_FALSE(stats.rebuilt);

  // The best k survive a partial sort; k 0 or below means one hit.
  EXPECT_THAT(RowIndexes(SearchVectorsTopK(query, rows, Options("brute", 2), nullptr)),
              ::testing::ElementsAre(4, 1));
  for (int k : {0, -5}) {
    EXPECT_THAT(RowIndexes(SearchVectorsTopK(query, rows, Options("brute", k), nullptr)),
                ::testing::ElementsAre(4));
  }
}

TEST_F(VectorSearchTest, NonFiniteScoresCountAsZeroOnBothPaths) {
  // A stored inf makes the cosine NaN; it must neither crash the sort nor
  // outrank real matches.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Rows rows = RandomRows(40, 4, 7);
  // The dot product with the query is inf and so is the row's length, and inf / inf gives NaN. Row
  // 5 is NaN from the start.
  rows[3] = {inf, 1.0f, 0.0f, 0.0f};
  rows[5] = {nan, nan, nan, nan};
  // The query itself, with cosine 1. It gives the test a known best hit that the two broken rows
  // must not displace.
  rows[9] = {1.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> query = {1.0f, 0.0f, 0.0f, 0.0f};
  for (const char* mode : {"brute", "hnsw"}) {
    SCOPED_TRACE(mode);
    const auto hits = SearchVectorsTopK(query, rows, Options(mode, 40), nullptr);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().row_index, 9u);
    for (const auto& hit : hits) {
      EXPECT_TRUE(std::isfinite(hit.similarity));
      // Conditional because the index path is approximate and the test does not demand that it
      // return these rows; if they appear, their score must be exactly 0.
      if (hit.row_index == 3 || hit.row_index == 5) {
        EXPECT_EQ(hit.similarity, 0.0f);
      }
    }
    for (size_t i = 1; i < hits.size(); ++i) {
      EXPECT_GE(hits[i - 1].similarity, hits[i].similarity);
    }
  }
  // A query holding NaN scores every row 0.
  const auto hits = SearchVectorsTopK({nan, 0, 0, 0}, rows, Options("hnsw", 3), nullptr);
  // Scores of 0 still count as hits, so the result has k entries instead of being empty.
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& hit : hits) EXPECT_EQ(hit.similarity, 0.0f);
}

// A zero vector has no direction, and its plain cosine would be 0 / 0. Both paths must turn that
// into a score of 0 and still return k hits.
TEST_F(VectorSearchTest, ZeroQueryScoresZeroOnBothPaths) {
  const Rows rows = RandomRows(20, 8, 3);
  const std::vector<float> zero(8, 0.0f);
  for (const char* mode : {"brute", "hnsw"}) {
    SCOPED_TRACE(mode);
    const auto hits = SearchVectorsTopK(zero, rows, Options(mode, 5), nullptr);
    ASSERT_EQ(hits.size(), 5u);
    for (const auto& hit : hits) EXPECT_EQ(hit.similarity, 0.0f);
  }
}

TEST_F(VectorSearchTest, ModeDecidesThePath) {
  // 511 and 512 rows lie on either side of the default ann_min_rows, so the auto cases pin the
  // comparison as "at least": 512 rows already use the index.
  const Rows small = RandomRows(511, 8, 11);
  const Rows large = RandomRows(512, 8, 12);
  // Taken from the small set but used for the large one too. These cases check the path taken and
  // that something is found, not which row wins.
  const std::vector<float> query = small[17];
  struct Case {
    const char* name;
    const Rows* rows;
    VectorSearchOptions options;
    const char* mode;
  };
  VectorSearchOptions zero_min = Options("auto");
  zero_min.ann_min_rows = 0;
  const Rows one = {query};
  const std::vector<Case> cases = {
      {"auto below the threshold", &small, Options("auto"), "brute"},
      {"empty counts as auto", &small, Options(""), "brute"},
      {"auto at the threshold", &large, Options("auto"), "hnsw"},
      {"capitals are not hnsw", &large, Options("HNSW"), "brute"},
      {"unknown word", &large, Options("ann"), "brute"},
      {"hnsw for a single row", &one, Options("hnsw"), "hnsw"},
      {"ann_min_rows 0 in auto", &one, zero_min, "hnsw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VectorSearchStats stats;
    const auto hits = SearchVectorsTopK(query, *c.rows, c.options, &stats);
    EXPECT_EQ(stats.mode, c.mode);
    EXPECT_FALSE(hits.empty());
  }
}

TEST_F(VectorSearchTest, IndexIsBuiltOnceAndReusedForTheSameRows) {
  const Rows rows = RandomRows(512, 16, 21);
  VectorSearchStats first, second;
  const auto a = SearchVectorsTopK(rows[100], rows, Options("auto", 5), &first);
  EXPECT_EQ(first.mode, "hnsw");
  EXPECT_TRUE(first.rebuilt);
  EXPECT_EQ(first.rows, 512);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front().row_index, 100u);
  EXPECT_NEAR(a.front().similarity, 1.0f, 1e-5);

  // Another k and another search breadth: same index, no build.
  VectorSearchOptions wider = Options("auto", 40);
  // Below k on purpose. A breadth of 10 taken literally could not supply the 40 hits expected
  // below.
  wider.hnsw_ef_search = 10;
  const auto b = SearchVectorsTopK(rows[200], rows, wider, &second);
  EXPECT_EQ(second.mode, "hnsw");
  EXPECT_FALSE(second.rebuilt);
  EXPECT_EQ(b.size(), 40u);  // breadth is max(ef, k)
  EXPECT_EQ(b.front().row_index, 200u);
  // Still one entry: neither k nor the search breadth is part of the cache key, since they affect
  // the search and not the built graph.
  EXPECT_EQ(HnswCacheEntryCount(), 1u);
}

TEST_F(VectorSearchTest, ChangedMiddleRowKeepsTheKeyButRebuilds) {
  Rows rows = RandomRows(64, 8, 31);
  // The arguments are dimension, row count, the two build parameters and the rows. 16 and 200
  // stand for the values that Options leaves at their defaults.
  const std::string key = HnswCacheKey(8, rows.size(), 16, 200, rows);
  VectorSearchStats stats;
  SearchVectorsTopK(rows[0], rows, Options("hnsw"), &stats);
  ASSERT_TRUE(stats.rebuilt);

  // Row 30 becomes the query's twin. The key samples only the first and last
  // rows, so it stays; a reused index would still hold the old row 30.
  const std::vector<float> probe = {5, -3, 2, 8, -1, 0, 4, 7};
  rows[30] = probe;
  EXPECT_EQ(HnswCacheKey(8, rows.size(), 16, 200, rows), key);
  const auto hits = SearchVectorsTopK(probe, rows, Options("hnsw", 1), &stats);
  // The key is the same as before, so a rebuild here shows that a matching key alone does not make
  // a cached index reusable.
  EXPECT_TRUE(stats.rebuilt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].row_index, 30u);
  EXPECT_NEAR(hits[0].similarity, 1.0f, 1e-5);
  EXPECT_EQ(HnswCacheEntryCount(), 1u);  // the entry was replaced in place
}

TEST_F(VectorSearchTest, KeySamplesCountDimensionParametersAndEdgeRows) {
  const Rows rows = RandomRows(10, 12, 41);
  const std::string key = HnswCacheKey(12, rows.size(), 16, 200, rows);
  // Each mutation works on a fresh copy, so a differing key comes from that one change and not
  // from earlier ones. The row count is read after the mutation, which lets pop_back change it.
  auto changed = [&](auto mutate) {
    Rows copy = rows;
    mutate(copy);
    return HnswCacheKey(12, copy.size(), 16, 200, copy);
  };
  // The sample covers the first eight values of an edge row: index 7 is the last that counts,
  // while index 8, changed further down, leaves the key as it was.
  EXPECT_NE(changed([](Rows& r) { r[0][7] += 1; }), key);
  EXPECT_NE(changed([](Rows& r) { r[9][0] += 1; }), key);
  EXPECT_NE(changed([](Rows& r) { r.pop_back(); }), key);
  EXPECT_EQ(changed([](Rows& r) { r[0][8] += 1; }), key);  // beyond the sample
  EXPECT_EQ(changed([](Rows& r) { r[9][11] += 1; }), key);
  EXPECT_EQ(changed([](Rows& r) { r[4][0] += 1; }), key);  // a middle row
  // The dimension is an argument of its own, so the key changes even though the rows still hold 12
  // values.
  EXPECT_NE(HnswCacheKey(11, rows.size(), 16, 200, rows), key);
  EXPECT_NE(HnswCacheKey(12, rows.size(), 8, 200, rows), key);
  EXPECT_NE(HnswCacheKey(12, rows.size(), 16, 100, rows), key);
  // With no rows there is no first or last row to sample. The call must cope with that and give
  // the same key each time.
  EXPECT_EQ(HnswCacheKey(12, 0, 16, 200, {}), HnswCacheKey(12, 0, 16, 200, {}));
}

TEST_F(VectorSearchTest, CacheKeepsFourIndexesDroppingTheOldest) {
  std::vector<std::string> keys;
  for (uint32_t set = 0; set < 5; ++set) {
    const Rows rows = RandomRows(30, 8, 100 + set);
    // Must use the same parameters as the search below, or the lookups by key at the end would
    // miss the entries.
    keys.push_back(HnswCacheKey(8, rows.size(), 16, 200, rows));
    VectorSearchStats stats;
    SearchVectorsTopK(rows[1], rows, Options("hnsw"), &stats);
    EXPECT_TRUE(stats.rebuilt);
  }
  // Five sets went in and four remain. Each set is searched once, so build order and order of last
  // use are the same here, and the test does not tell them apart.
  EXPECT_EQ(HnswCacheEntryCount(), 4u);
  EXPECT_FALSE(HnswCacheHasKey(keys[0]));
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(HnswCacheHasKey(keys[i])) << i;
}

TEST_F(VectorSearchTest, NoRowOfTheQueryLengthFallsBackToAnEmptyScan) {
  const Rows rows = RandomRows(20, 6, 51);
  VectorSearchStats stats;
  const auto hits = SearchVectorsTopK(std::vector<float>(4, 1.0f), rows, Options("hnsw"), &stats);
  EXPECT_TRUE(hits.empty());
  EXPECT_EQ(stats.mode, "brute");
  // The index path was tried and found no row of length 4 to hold, so rebuilt is reported although
  // the exact scan gave the answer.
  EXPECT_TRUE(stats.rebuilt);
  EXPECT_TRUE(SearchVectorsTopK({}, rows, Options("hnsw"), &stats).empty());
  EXPECT_TRUE(SearchVectorsTopK({1.0f}, {}, Options("hnsw"), &stats).empty());
}

TEST_F(VectorSearchTest, MixedRowLengthsNeverReturnTheOddRows) {
  Rows rows = RandomRows(600, 8, 61);
  rows[10] = {1.0f, 2.0f};
  rows[20].clear();
  for (const char* mode : {"brute", "hnsw"}) {
    // k equals the row count, so every searchable row is asked for and an odd row could not stay
    // hidden below a cut-off.
    const auto hits = SearchVectorsTopK(rows[10 + 1], rows, Options(mode, 600), nullptr);
    for (const auto& hit : hits) {
      EXPECT_NE(hit.row_index, 10u) << mode;
      EXPECT_NE(hit.row_index, 20u) << mode;
    }
  }
}

TEST_F(VectorSearchTest, IndexAgreesWithTheExactScan) {
  const Rows rows = RandomRows(2000, 32, 71);
  // Another seed, so the queries are not stored rows and the index cannot score well just by
  // finding exact copies.
  const Rows queries = RandomRows(50, 32, 72);
  size_t found = 0;
  for (const auto& query : queries) {
    // Calls the scan directly, so the reference does not depend on mode selection or on the cache.
    const auto exact = SearchVectorsBrute(query, rows, 10);
    const auto approx = SearchVectorsTopK(query, rows, Options("hnsw", 10), nullptr);
    for (const auto& e : exact) {
      for (const auto& a : approx) found += a.row_index == e.row_index;
    }
  }
  // 50 queries with 10 wanted rows each make 500, so at least 475 must be found.
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(queries.size() * 10), 0.95);
}

TEST_F(VectorSearchTest, L2NormalizedCopyHasUnitLength) {
  // The length is sqrt(9 + 16) = 5, which gives 3/5 and 4/5.
  const auto unit = L2NormalizedCopy({3.0f, 4.0f});
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
  // A zero vector comes back unchanged. Dividing by its length would give NaN, which compares
  // unequal even to itself.
  EXPECT_EQ(L2NormalizedCopy({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(L2NormalizedCopy({}).empty());
}

TEST_F(VectorSearchTest, ConcurrentSearchesAgree) {
  const Rows rows = RandomRows(700, 16, 81);
  // Runs before the threads start, so the index is already cached and they compete in lookups and
  // searches, not in building. One shared graph is what makes identical answers a fair demand.
  const auto expected = SearchVectorsTopK(rows[5], rows, Options("auto", 3), nullptr);
  std::vector<std::thread> threads;
  // The threads only count mismatches; the one expectation is checked on the main thread after all
  // 160 searches.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto hits = SearchVectorsTopK(rows[5], rows, Options("auto", 3), nullptr);
        if (RowIndexes(hits) != RowIndexes(expected)) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Rows around `clusters` random centres, as embedding models give them.
Rows ClusteredRows(size_t count, size_t dim, size_t clusters, uint32_t seed) {
  const Rows centres = RandomRows(clusters, dim, seed);
  // A separate generator picks the centre and the noise for each row. The centres come from the
  // seed itself, so a different seed gives different clusters, not just other points in the same
  // ones.
  std::mt19937 gen(seed + 1);
  std::normal_distribution<float> noise(0.0f, 0.35f);
  Rows rows(count, std::vector<float>(dim));
  for (size_t i = 0; i < count; ++i) {
    const std::vector<float>& centre = centres[gen() % clusters];
    for (size_t d = 0; d < dim; ++d) rows[i][d] = centre[d] + noise(gen);
  }
  return rows;
}

// Recall@10 of the cached index of `rows` against the exact scan.
double RecallAt10(const Rows& rows, const Rows& queries) {
  // wanted counts what the exact scan returned rather than assuming ten per query, so fewer
  // available rows do not lower the recall. At least one exact hit is needed for the final
  // division.
  size_t found = 0, wanted = 0;
  VectorSearchStats stats;
  for (const auto& query : queries) {
    const auto exact = SearchVectorsBrute(query, rows, 10);
    // The first query builds the index if the cache has none for these rows, and later ones reuse
    // it. To measure a new build, the caller must clear the cache first.
    const auto approx = SearchVectorsTopK(query, rows, Options("hnsw", 10), &stats);
    EXPECT_EQ(stats.mode, "hnsw");
    for (const auto& e : exact) {
      ++wanted;
      for (const auto& a : approx) found += a.row_index == e.row_index;
    }
  }
  return static_cast<double>(found) / static_cast<double>(wanted);
}

// A build large enough to run on several threads holds every row under its
// own label (each row searched for finds itself first), and its answers are
// about as good as those of a one-thread build of the same rows.
TEST_F(VectorSearchTest, ParallelBuildHoldsEveryRowAndMatchesAOneThreadBuild) {
  const Rows rows = ClusteredRows(12000, 32, 64, 7);
  const Rows queries = ClusteredRows(100, 32, 64, 7 + 100);
  // The cap matters when an index is built, which happens inside the RecallAt10 call below, so it
  // has to be set before that call.
  HnswSetBuildThreadCap(1);
  const double one_thread_recall = RecallAt10(rows, queries);
  HnswSetBuildThreadCap(0);
  // Raising the cap does not touch the finished one-thread graph. Without this clear the next
  // search would reuse it, and rebuilt would be false.
  HnswCacheClear();
  VectorSearchStats stats;
  SearchVectorsTopK(rows[0], rows, Options("hnsw", 10), &stats);
  ASSERT_EQ(stats.mode, "hnsw");
  ASSERT_TRUE(stats.rebuilt);
  size_t self_first = 0;
  for (size_t i = 0; i < rows.size(); i += 37) {
    const auto hits = SearchVectorsTopK(rows[i], rows, Options("hnsw", 1), &stats);
    self_first += !hits.empty() && hits[0].row_index == i;
  }
  // The loop visits rows 0, 37, 74 and so on up to 11988. Rounding 12000 / 37 up gives those 325
  // probes, and every one must find itself.
  EXPECT_EQ(self_first, (rows.size() + 36) / 37);
  // The order in which threads insert differs from run to run, and a loaded
  // machine now and then gives a graph a few points worse: the best of three
  // builds is compared, which a build that loses links fails every time.
  double best_recall = RecallAt10(rows, queries);
  // Starts at 1 because the build above was already measured. At most two more follow, and none
  // once the recall is within 0.04 of the one-thread result.
  for (int build = 1; build < 3 && best_recall < one_thread_recall - 0.04; ++build) {
    HnswCacheClear();
    best_recall = std::max(best_recall, RecallAt10(rows, queries));
  }
  EXPECT_GE(best_recall, one_thread_recall - 0.04) << "one-thread build: " << one_thread_recall;
}

// While one thread builds an index, a search for the same rows does not wait
// for it: it answers by the exact scan, and the builder answers from the new
// index.
TEST_F(VectorSearchTest, SearchesDuringABuildAnswerByTheExactScan) {
  // The set is this large so that the build lasts long enough for a whole search to run while it
  // is going on.
  const Rows rows = ClusteredRows(40000, 64, 64, 11);
  const std::string key = HnswCacheKey(64, rows.size(), 16, 200, rows);
  VectorSearchStats builder_stats;
  std::thread builder(
      [&] { SearchVectorsTopK(rows[1], rows, Options("hnsw", 10), &builder_stats); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the builder has registered its build, since a search made earlier could become the
  // builder itself. The deadline keeps a build that never starts from hanging the test.
  while (!HnswCacheBuilding(key) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(HnswCacheBuilding(key)) << "the build did not start";
  VectorSearchStats stats;
  const auto hits = SearchVectorsTopK(rows[2], rows, Options("hnsw", 10), &stats);
  // Read after the search and before the join. The build was seen running before the search too,
  // so true here means that it covered the whole search.
  const bool still_building = HnswCacheBuilding(key);
  // builder_stats is written by the other thread and may be read only after this join.
  builder.join();
  ASSERT_TRUE(still_building) << "the build ended before the search could meet it";
  EXPECT_EQ(stats.mode, "brute");
  EXPECT_FALSE(stats.rebuilt);
  EXPECT_EQ(RowIndexes(hits), RowIndexes(SearchVectorsBrute(rows[2], rows, 10)));
  EXPECT_EQ(builder_stats.mode, "hnsw");
  EXPECT_TRUE(builder_stats.rebuilt);
}

}  // namespace
}  // namespace vexa::modules::knowledge
