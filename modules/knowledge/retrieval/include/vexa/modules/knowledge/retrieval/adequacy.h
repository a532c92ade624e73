// The adequacy test of a retrieval answer: whether it holds enough evidence,
// a good enough top score or enough context text.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_ADEQUACY_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_ADEQUACY_H_

#include <cstdint>

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// True when any enabled threshold (a minimum above 0) is met, or when there
// is at least one hit and no minimum hit count is set. With the default
// settings (1, 0.0, 32) an answer is adequate exactly when it has a hit.
VEXA_KR_API bool AdequacyOk(int32_t hits, double top_score, int32_t context_chars, int32_t min_hits,
                            double min_top_score, int32_t min_context_chars);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_ADEQUACY_H_
