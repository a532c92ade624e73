// The two paths of SearchVectorsTopK and the pieces of the HNSW index cache,
// visible to the library's own code and tests only.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_VECTOR_SEARCH_INTERNAL_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_VECTOR_SEARCH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {

// Exact scan: every row of the query's length, scored by CosineSimilarity
// (a non-finite score counts as 0), the best max(k, 1) first. Among equal
// scores the earlier row comes first.
std::vector<VectorSearchHit> SearchVectorsBrute(const std::vector<float>& query,
                                                const std::vector<std::vector<float>>& rows,
                                                int32_t k);

// Search through the cached index of these rows, building it when the cache
// has none that fits. `rows_checksum` is RowsChecksum(rows) when the caller
// already knows it; otherwise it is computed here (outside the cache lock).
// May throw whatever hnswlib throws; a build that throws leaves no entry.
std::vector<VectorSearchHit> SearchVectorsHnsw(const std::vector<float>& query,
                                               const std::vector<std::vector<float>>& rows,
                                               const VectorSearchOptions& options,
                                               VectorSearchStats* stats,
                                               std::optional<uint64_t> rows_checksum = {});

// SearchVectorsTopK with a checksum the caller computed once for rows it
// keeps between calls.
std::vector<VectorSearchHit> SearchVectorsTopKWithChecksum(
    const std::vector<float>& query, const std::vector<std::vector<float>>& rows,
    const VectorSearchOptions& options, VectorSearchStats* stats, uint64_t rows_checksum);

// The cache key: a 64-bit FNV-1a fold, one value at a time, of dim,
// row_count, m and ef_construction, then of the first row's length and its
// first eight floats, then of the last row's first eight floats; written in
// decimal.
std::string HnswCacheKey(int32_t dim, size_t row_count, int32_t m, int32_t ef_construction,
                         const std::vector<std::vector<float>>& rows);

// A 64-bit digest of every row's length and every float's bit pattern. Two
// row sets with the same key but another checksum get separate builds.
uint64_t RowsChecksum(const std::vector<std::vector<float>>& rows);

// The vector scaled to unit length (by the float nearest 1/sqrt of the sum of
// squares); a vector whose sum of squares is not above 0 comes back as is.
std::vector<float> L2NormalizedCopy(const std::vector<float>& vector);

// Test hooks on the process-wide cache.
size_t HnswCacheEntryCount();
bool HnswCacheHasKey(const std::string& key);
// Caps the threads of later index builds (0: all cores, the default).
void HnswSetBuildThreadCap(size_t threads);
// Whether a thread is building the index of `key` right now.
bool HnswCacheBuilding(const std::string& key);
void HnswCacheClear();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_VECTOR_SEARCH_INTERNAL_H_
