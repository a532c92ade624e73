#include "vexa/modules/knowledge/retrieval/vector_search.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {

namespace {

constexpr int32_t kDefaultHnswM = 16;
constexpr int32_t kDefaultEfConstruction = 200;
constexpr int32_t kDefaultEfSearch = 64;
constexpr size_t kHnswRandomSeed = 100;
constexpr size_t kMaxCacheEntries = 4;
constexpr size_t kKeySampleFloats = 8;

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Below this many rows an index is built on the calling thread alone; above
// it, each further build thread gets at least this many rows.
constexpr size_t kRowsPerBuildThread = 512;

// A built index with the space it refers to. Searches hold it through a
// shared pointer, so an entry rebuilt or evicted meanwhile does not pull it
// away. The search breadth is a member of the index, so setting it and
// searching happen under `search_mu`.
struct HnswBuiltIndex {
  std::shared_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  std::mutex search_mu;
};

struct HnswCacheEntry {
  int32_t dim = 0;
  size_t rows = 0;
  int32_t hnsw_m = 0;
  int32_t hnsw_ef_construction = 0;
  // The index and its space; null in an entry that was just created.
  std::shared_ptr<HnswBuiltIndex> built;
  // A thread is building this key's index outside the cache lock; searches
  // for the key meanwhile answer by the exact scan.
  bool building = false;
  // Digest of every row the index was built from: an equal key with other
  // rows (a changed middle row) must not reuse labels that point elsewhere.
  uint64_t rows_checksum = 0;
  // Order of builds, for evicting the oldest entry first.
  uint64_t built_seq = 0;
};

struct HnswIndexCache {
  std::mutex mu;
  std::unordered_map<std::string, HnswCacheEntry> entries;
  uint64_t next_seq = 0;
};

std::atomic<size_t>& BuildThreadCap() {
  static std::atomic<size_t> cap{0};
  return cap;
}

HnswIndexCache& Cache() {
  static HnswIndexCache* cache = new HnswIndexCache();  // lives to process exit
  return *cache;
}

void Mix(uint64_t& h, uint64_t value) { h = (h ^ value) * kFnvPrime; }

uint64_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

void MixSample(uint64_t& h, const std::vector<float>& row) {
  const size_t n = std::min(row.size(), kKeySampleFloats);
  for (size_t i = 0; i < n; ++i) Mix(h, FloatBits(row[i]));
}

float FiniteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

bool AllFinite(const std::vector<float>& vector) {
  return std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); });
}

// Higher similarity first; the earlier row first among equals, so that
// answers do not depend on the sort algorithm.
bool BetterHit(const VectorSearchHit& a, const VectorSearchHit& b) {
  if (a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.row_index < b.row_index;
}

int32_t PositiveOr(int32_t value, int32_t fallback) { return value > 0 ? value : fallback; }

// Erases the oldest entries other than `keep` and those being built until at
// most the cap remain.
void EvictOldest(HnswIndexCache& cache, const std::string& keep) {
  while (cache.entries.size() > kMaxCacheEntries) {
    auto oldest = cache.entries.end();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->first == keep || it->second.building) continue;
      if (oldest == cache.entries.end() || it->second.built_seq < oldest->second.built_seq) {
        oldest = it;
      }
    }
    if (oldest == cache.entries.end()) return;
    cache.entries.erase(oldest);
  }
}

// Adds row `i` with label i: its unit-length copy, or a zero vector for a
// row holding inf or NaN (it then scores 0, as on the exact path, and keeps
// the graph's distances comparable). Rows of another length are left out, so
// their labels never come back.
void AddRow(hnswlib::HierarchicalNSW<float>& index, const std::vector<std::vector<float>>& rows,
            size_t i, int32_t dim) {
  const std::vector<float>& row = rows[i];
  if (row.size() != static_cast<size_t>(dim)) return;
  const std::vector<float> unit =
      AllFinite(row) ? L2NormalizedCopy(row) : std::vector<float>(row.size(), 0.0f);
  index.addPoint(unit.data(), static_cast<hnswlib::labeltype>(i));
}

// Builds the index of `rows`, on all cores for large row sets: hnswlib's
// addPoint may run on several threads at once for distinct labels. The
// labels and vectors are those of a one-thread build; only the order in
// which points meet the graph differs. The first failure of any thread is
// thrown once all have stopped.
std::shared_ptr<HnswBuiltIndex> BuildIndex(const std::vector<std::vector<float>>& rows, int32_t dim,
                                           int32_t m, int32_t ef_construction) {
  auto built = std::make_shared<HnswBuiltIndex>();
  built->space = std::make_shared<hnswlib::InnerProductSpace>(static_cast<size_t>(dim));
  built->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      built->space.get(), rows.size(), static_cast<size_t>(m), static_cast<size_t>(ef_construction),
      kHnswRandomSeed);
  hnswlib::HierarchicalNSW<float>& index = *built->index;
  const size_t cap = BuildThreadCap().load();
  const size_t cores = cap > 0 ? cap : std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t threads = std::min(cores, std::max<size_t>(1, rows.size() / kRowsPerBuildThread));
  if (threads == 1) {
    for (size_t i = 0; i < rows.size(); ++i) AddRow(index, rows, i, dim);
    return built;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    try {
      for (size_t i = next++; i < rows.size() && !failed.load(); i = next++) {
        AddRow(index, rows, i, dim);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
      failed.store(true);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (...) {
    // No thread to spare: the threads already started and this one finish.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  return built;
}

std::vector<VectorSearchHit> SearchTopKImpl(const std::vector<float>& query,
                                            const std::vector<std::vector<float>>& rows,
                                            const VectorSearchOptions& options,
                                            VectorSearchStats* caller_stats,
                                            std::optional<uint64_t> rows_checksum) {
  VectorSearchStats local;
  VectorSearchStats* stats = caller_stats != nullptr ? caller_stats : &local;
  stats->rows = static_cast<int32_t>(rows.size());
  stats->rebuilt = false;
  const std::string mode = options.mode.empty() ? "auto" : options.mode;
  const int32_t k = std::max(options.k, 1);
  const size_t ann_min_rows = static_cast<size_t>(std::max(options.ann_min_rows, 1));
  const bool use_hnsw = mode == "hnsw" || (mode == "auto" && rows.size() >= ann_min_rows);
  if (use_hnsw) {
    try {
      std::vector<VectorSearchHit> hits =
          SearchVectorsHnsw(query, rows, options, stats, rows_checksum);
      if (!hits.empty()) return hits;
    } catch (...) {
      // Memory exhaustion or any other failure of the index: the exact scan
      // answers instead.
    }
  }
  stats->mode = "brute";
  return SearchVectorsBrute(query, rows, k);
}

}  // namespace

bool HnswAvailable() { return true; }

std::vector<float> L2NormalizedCopy(const std::vector<float>& vector) {
  double sum = 0.0;
  for (float v : vector) sum += static_cast<double>(v) * static_cast<double>(v);
  std::vector<float> copy = vector;
  if (!(sum > 0.0)) return copy;
  const float scale = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& v : copy) v *= scale;
  return copy;
}

std::string HnswCacheKey(int32_t dim, size_t row_count, int32_t m, int32_t ef_construction,
                         const std::vector<std::vector<float>>& rows) {
  uint64_t h = kFnvOffset;
  // int32 values are sign-extended to 64 bits.
  Mix(h, static_cast<uint64_t>(static_cast<int64_t>(dim)));
  Mix(h, static_cast<uint64_t>(row_count));
  Mix(h, static_cast<uint64_t>(static_cast<int64_t>(m)));
  Mix(h, static_cast<uint64_t>(static_cast<int64_t>(ef_construction)));
  if (!rows.empty() && !rows.front().empty()) {
    Mix(h, static_cast<uint64_t>(rows.front().size()));
    MixSample(h, rows.front());
  }
  if (rows.size() >= 2 && !rows.back().empty()) MixSample(h, rows.back());
  return std::to_string(h);
}

uint64_t RowsChecksum(const std::vector<std::vector<float>>& rows) {
  // Two independent lanes over the raw 32-bit patterns keep the loop cheap
  // on large row sets; the length of every row is mixed in as well.
  uint64_t a = kFnvOffset;
  uint64_t b = 0x9e3779b97f4a7c15ULL;
  for (const std::vector<float>& row : rows) {
    Mix(a, static_cast<uint64_t>(row.size()));
    const float* data = row.data();
    const size_t n = row.size();
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
      uint32_t x, y;
      std::memcpy(&x, data + i, 4);
      std::memcpy(&y, data + i + 1, 4);
      a = (a ^ x) * kFnvPrime;
      b = (b ^ y) * kFnvPrime;
    }
    if (i < n) Mix(b, FloatBits(data[i]));
  }
  return a ^ (b * 0xff51afd7ed558ccdULL);
}

std::vector<VectorSearchHit> SearchVectorsBrute(const std::vector<float>& query,
                                                const std::vector<std::vector<float>>& rows,
                                                int32_t k) {
  std::vector<VectorSearchHit> hits;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<float>& row = rows[i];
    if (row.empty() || row.size() != query.size()) continue;
    hits.push_back({i, FiniteOrZero(CosineSimilarity(query, row))});
  }
  const size_t keep = static_cast<size_t>(std::max(k, 1));
  if (keep < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                      BetterHit);
    hits.resize(keep);
  } else {
    std::sort(hits.begin(), hits.end(), BetterHit);
  }
  return hits;
}

std::vector<VectorSearchHit> SearchVectorsHnsw(const std::vector<float>& query,
                                               const std::vector<std::vector<float>>& rows,
                                               const VectorSearchOptions& options,
                                               VectorSearchStats* stats,
                                               std::optional<uint64_t> rows_checksum) {
  if (query.empty() || rows.empty()) return {};
  // A query holding inf or NaN has no meaningful neighbours; the exact scan
  // scores every row 0 for it.
  if (!AllFinite(query)) return {};
  const size_t k = static_cast<size_t>(std::max(options.k, 1));
  const int32_t m = PositiveOr(options.hnsw_m, kDefaultHnswM);
  const int32_t ef_construction = PositiveOr(options.hnsw_ef_construction, kDefaultEfConstruction);
  const size_t ef = static_cast<size_t>(PositiveOr(options.hnsw_ef_search, kDefaultEfSearch));
  const int32_t dim = static_cast<int32_t>(query.size());
  const std::string key = HnswCacheKey(dim, rows.size(), m, ef_construction, rows);
  const uint64_t checksum = rows_checksum ? *rows_checksum : RowsChecksum(rows);
  const std::vector<float> unit_query = L2NormalizedCopy(query);

  HnswIndexCache& cache = Cache();
  std::unique_lock<std::mutex> lock(cache.mu);
  HnswCacheEntry* entry = &cache.entries[key];
  const bool rebuild = entry->built == nullptr || entry->dim != dim || entry->rows != rows.size() ||
                       entry->hnsw_m != m || entry->hnsw_ef_construction != ef_construction ||
                       entry->rows_checksum != checksum;
  if (rebuild) {
    // Another thread is building this index: rather than wait for it (a
    // large build takes seconds), this search answers by the exact scan.
    if (entry->building) return {};
    entry->building = true;
    lock.unlock();
    std::shared_ptr<HnswBuiltIndex> built;
    try {
      built = BuildIndex(rows, dim, m, ef_construction);
    } catch (...) {
      lock.lock();
      // Never search a partly built index: the entry goes (an older index of
      // the key with it; the next search builds afresh).
      cache.entries.erase(key);
      throw;
    }
    lock.lock();
    // Being built, the entry was never evicted; the map may have moved it.
    entry = &cache.entries[key];
    entry->dim = dim;
    entry->rows = rows.size();
    entry->hnsw_m = m;
    entry->hnsw_ef_construction = ef_construction;
    entry->built = std::move(built);
    entry->building = false;
    entry->rows_checksum = checksum;
    entry->built_seq = cache.next_seq++;
    EvictOldest(cache, key);
  }
  // EvictOldest never erases `key`; the index is held for the search.
  const std::shared_ptr<HnswBuiltIndex> current = cache.entries.at(key).built;
  lock.unlock();
  std::priority_queue<std::pair<float, hnswlib::labeltype>> queue;
  {
    std::lock_guard<std::mutex> search_lock(current->search_mu);
    current->index->setEf(std::max(ef, k));
    queue = current->index->searchKnn(unit_query.data(), k);
  }
  std::vector<VectorSearchHit> hits;
  hits.reserve(queue.size());
  while (!queue.empty()) {
    const auto& [distance, label] = queue.top();
    hits.push_back({static_cast<size_t>(label), FiniteOrZero(1.0f - distance)});
    queue.pop();
  }
  std::reverse(hits.begin(), hits.end());
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorSearchHit& a, const VectorSearchHit& b) {
                     return a.similarity > b.similarity;
                   });
  if (stats != nullptr) {
    stats->mode = "hnsw";
    stats->rebuilt = rebuild;
    stats->rows = static_cast<int32_t>(rows.size());
  }
  return hits;
}

std::vector<VectorSearchHit> SearchVectorsTopK(const std::vector<float>& query,
                                               const std::vector<std::vector<float>>& rows,
                                               const VectorSearchOptions& options,
                                               VectorSearchStats* stats) {
  return SearchTopKImpl(query, rows, options, stats, std::nullopt);
}

std::vector<VectorSearchHit> SearchVectorsTopKWithChecksum(
    const std::vector<float>& query, const std::vector<std::vector<float>>& rows,
    const VectorSearchOptions& options, VectorSearchStats* stats, uint64_t rows_checksum) {
  return SearchTopKImpl(query, rows, options, stats, rows_checksum);
}

size_t HnswCacheEntryCount() {
  std::lock_guard<std::mutex> lock(Cache().mu);
  return Cache().entries.size();
}

bool HnswCacheHasKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(Cache().mu);
  return Cache().entries.count(key) > 0;
}

void HnswSetBuildThreadCap(size_t threads) { BuildThreadCap().store(threads); }

bool HnswCacheBuilding(const std::string& key) {
  std::lock_guard<std::mutex> lock(Cache().mu);
  const auto found = Cache().entries.find(key);
  return found != Cache().entries.end() && found->second.building;
}

void HnswCacheClear() {
  std::lock_guard<std::mutex> lock(Cache().mu);
  Cache().entries.clear();
}

}  // namespace vexa::modules::knowledge
