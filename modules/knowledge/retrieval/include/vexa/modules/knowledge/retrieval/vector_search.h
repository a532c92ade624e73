// Vector search over stored embeddings.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_VECTOR_SEARCH_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_VECTOR_SEARCH_H_

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Whether the HNSW index is available to vector search. The index library is
// built into this library, so it always is.
VEXA_KR_API bool HnswAvailable();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_VECTOR_SEARCH_H_
