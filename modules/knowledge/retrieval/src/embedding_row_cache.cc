#include "src/embedding_row_cache.h"

#include <mutex>
#include <utility>

#include "src/vector_search_internal.h"

namespace vexa::modules::knowledge {

namespace {

// A handful of scopes (one per tenant and base set in use); each entry can
// hold up to the scan cap of decoded vectors, so the oldest goes first.
constexpr size_t kMaxEntries = 4;

struct Entry {
  std::string scope_key;
  std::string version;
  std::shared_ptr<const EmbeddingRows> rows;
};

struct RowCache {
  std::mutex mu;
  std::vector<Entry> entries;  // oldest first
};

RowCache& Cache() {
  static RowCache cache;
  return cache;
}

void AppendField(std::string& key, const std::string& field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

// Length-prefixed fields, so no two scopes share a key whatever their ids
// hold.
std::string ScopeKey(const EmbeddingRowScope& scope) {
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(scope.store));
  key += '|';
  AppendField(key, scope.tenant_id);
  key += std::to_string(scope.base_ids.size()) + '|';
  for (const std::string& id : scope.base_ids) AppendField(key, id);
  key += '|' + std::to_string(scope.scan_cap) + '|' + std::to_string(scope.dims);
  return key;
}

std::shared_ptr<const EmbeddingRows> Find(const std::string& scope_key,
                                          const std::string& version) {
  RowCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->scope_key != scope_key) continue;
    if (it->version == version) return it->rows;
    // Versions never come back, so an entry of another version is dead.
    cache.entries.erase(it);
    return nullptr;
  }
  return nullptr;
}

void Keep(std::string scope_key, std::string version, std::shared_ptr<const EmbeddingRows> rows) {
  RowCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->scope_key == scope_key) {
      cache.entries.erase(it);
      break;
    }
  }
  cache.entries.push_back(Entry{std::move(scope_key), std::move(version), std::move(rows)});
  if (cache.entries.size() > kMaxEntries) cache.entries.erase(cache.entries.begin());
}

}  // namespace

std::shared_ptr<const EmbeddingRows> ReadEmbeddingRows(const EmbeddingRowScope& scope) {
  auto read = std::make_shared<EmbeddingRows>();
  const IKrStore& store = *scope.store;
  KnowledgeStatusOr<int64_t> count = store.CountEmbeddings(scope.tenant_id, scope.base_ids);
  read->count_ok = count.ok();
  read->row_count = count.ok() ? count.value : 0;
  KnowledgeStatusOr<std::vector<EmbRow>> loaded =
      store.LoadEmbeddings(scope.tenant_id, scope.base_ids, scope.scan_cap);
  read->load_ok = loaded.ok();
  if (!loaded.ok()) return read;
  read->loaded_rows = loaded.value.size();
  for (EmbRow& row : loaded.value) {
    if (row.vector.size() != static_cast<size_t>(scope.dims)) continue;
    read->vectors.push_back(std::move(row.vector));
    row.vector.clear();
    read->rows.push_back(std::move(row));
  }
  read->checksum = RowsChecksum(read->vectors);
  return read;
}

std::shared_ptr<const EmbeddingRows> CachedEmbeddingRows(const EmbeddingRowScope& scope) {
  // The version is read before the rows: a write in between moves the
  // version again, so rows newer than their key are never served later.
  const KnowledgeStatusOr<std::string> version = scope.store->ContentVersion();
  if (!version.ok()) return ReadEmbeddingRows(scope);
  std::string scope_key = ScopeKey(scope);
  if (auto cached = Find(scope_key, version.value)) return cached;
  std::shared_ptr<const EmbeddingRows> read = ReadEmbeddingRows(scope);
  if (read->count_ok && read->load_ok) Keep(std::move(scope_key), version.value, read);
  return read;
}

size_t EmbeddingRowCacheEntryCount() {
  std::lock_guard<std::mutex> lock(Cache().mu);
  return Cache().entries.size();
}

void EmbeddingRowCacheClear() {
  std::lock_guard<std::mutex> lock(Cache().mu);
  Cache().entries.clear();
}

}  // namespace vexa::modules::knowledge
