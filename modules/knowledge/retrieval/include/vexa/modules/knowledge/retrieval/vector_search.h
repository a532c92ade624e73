// Vector search over stored embeddings: the k rows most similar to a query
// vector by cosine similarity, by an exact scan or through an in-memory HNSW
// index that a small process-wide cache keeps between calls.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_VECTOR_SEARCH_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_VECTOR_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Whether the HNSW index is available to vector search. The index library is
// built into this library, so it always is.
VEXA_KR_API bool HnswAvailable();

struct VEXA_KR_API VectorSearchOptions {
  // Hits wanted; values below 1 count as 1.
  int32_t k = 8;
  // "auto", "hnsw" or "brute" (byte for byte); empty counts as "auto", any
  // other text behaves as "brute".
  std::string mode = "auto";
  // In mode "auto" the index serves from this many rows on (below 1: 1).
  int32_t ann_min_rows = 512;
  // Index parameters; values below 1 take 16, 200 and 64.
  int32_t hnsw_m = 16;
  int32_t hnsw_ef_construction = 200;
  int32_t hnsw_ef_search = 64;
};

struct VEXA_KR_API VectorSearchStats {
  // The path that produced the returned hits: "hnsw" or "brute".
  std::string mode = "brute";
  // An index was built during the call (also when the exact scan answered
  // afterwards).
  bool rebuilt = false;
  // Number of rows passed in.
  int32_t rows = 0;
};

struct VEXA_KR_API VectorSearchHit {
  size_t row_index = 0;  // position in the rows passed in
  float similarity = 0;  // cosine similarity; non-finite values read 0
};

// The rows most similar to `query`, best first, at most max(k, 1). Rows that
// are empty or of another length than the query never come back. Never
// fails: trouble on the index path falls back to the exact scan. `stats` may
// be null. Safe to call from any thread.
VEXA_KR_API std::vector<VectorSearchHit> SearchVectorsTopK(
    const std::vector<float>& query, const std::vector<std::vector<float>>& rows,
    const VectorSearchOptions& options, VectorSearchStats* stats);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_VECTOR_SEARCH_H_
