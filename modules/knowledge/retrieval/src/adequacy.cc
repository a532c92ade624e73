/*
 * Treats the enabled minimums as alternatives, so meeting a single one is enough.
 */
#include "vexa/modules/knowledge/retrieval/adequacy.h"

namespace vexa::modules::knowledge {

bool AdequacyOk(int32_t hits, double top_score, int32_t context_chars, int32_t min_hits,
                double min_top_score, int32_t min_context_chars) {
  if (min_hits > 0 && hits >= min_hits) return true;
  if (min_top_score > 0.0 && top_score >= min_top_score) return true;
  if (min_context_chars > 0 && context_chars >= min_context_chars) return true;
  // With min_hits 3 and 2 hits this stays false, although something was found.
  return hits > 0 && min_hits <= 0;
}

}  // namespace vexa::modules::knowledge
