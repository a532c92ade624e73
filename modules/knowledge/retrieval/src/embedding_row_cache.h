// The decoded embedding rows of recent vector gatherings, kept between
// retrievals while the store's content version stays the same, so that a
// gathering over an unchanged store neither counts, loads nor decodes its
// rows again. Any write to the store (another process's included) moves the
// version, and the next gathering reads afresh.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_EMBEDDING_ROW_CACHE_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_EMBEDDING_ROW_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {

// What one gathering reads of the store for its vector candidates.
struct EmbeddingRowScope {
  const IKrStore* store = nullptr;
  std::string tenant_id;
  std::vector<std::string> base_ids;
  int32_t scan_cap = 0;  // the LoadEmbeddings limit
  int32_t dims = 0;      // the query's dimension: rows of others are left out
};

// The store's answers for one scope, as a gathering uses them.
struct EmbeddingRows {
  bool count_ok = false;
  int64_t row_count = 0;  // CountEmbeddings
  bool load_ok = false;
  size_t loaded_rows = 0;  // rows LoadEmbeddings returned, of any dimension
  // The rows of the scope's dimension in load order; their vectors moved
  // into `vectors` (same order), the rest of each row kept here.
  std::vector<EmbRow> rows;
  std::vector<std::vector<float>> vectors;
  uint64_t checksum = 0;  // RowsChecksum(vectors)
};

// Counts and loads the scope's rows and splits them as EmbeddingRows
// describes.
std::shared_ptr<const EmbeddingRows> ReadEmbeddingRows(const EmbeddingRowScope& scope);

// The rows of the scope: from the cache when an entry was read at the
// store's current content version, else read afresh and kept (only when the
// store has a version and both reads succeeded). Never null.
std::shared_ptr<const EmbeddingRows> CachedEmbeddingRows(const EmbeddingRowScope& scope);

// Test hooks on the process-wide cache.
size_t EmbeddingRowCacheEntryCount();
void EmbeddingRowCacheClear();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_EMBEDDING_ROW_CACHE_H_
