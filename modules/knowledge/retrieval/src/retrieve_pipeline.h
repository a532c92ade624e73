// The retrieval pipeline behind the in-process runtime's Retrieve: request
// checks, the daily quota, effective settings, access filtering, the stages
// of each strategy, the minimum score, rerank, the final cut and byte
// budgets, the context text, the trace, quota use, counters and audit.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_RETRIEVE_PIPELINE_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_RETRIEVE_PIPELINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/requests.h"
#include "vexa/modules/knowledge/retrieval/run_retrieve.h"

namespace vexa::modules::knowledge {

// The text cut to at most `budget` bytes on a character boundary: empty for
// a budget of 0 or less, unchanged when it fits, otherwise the bytes before
// the last character start at or below the budget, passed through
// SanitizeUtf8.
std::string TruncateUtf8Bytes(std::string text, int32_t budget);

// Blocks "[cite]" (the chunk id when the cite is empty), " title" when there
// is one, "\n" and the text, separated by "\n\n", within `budget` bytes: a
// first block that is too long is cut at a character boundary, a later one
// that does not fit whole ends the text.
std::string BuildContextText(const std::vector<Evidence>& evidence, int32_t budget);

// The budget pass: each entry's text cut to max_chars_per_hit, then to what
// is left of max_total_chars; appended to `out` until the total reaches the
// budget. The first entry is always appended.
void AppendWithinBudget(const std::vector<Evidence>& candidates, int32_t max_chars_per_hit,
                        int32_t max_total_chars, std::vector<Evidence>& out);

// Keeps the entries scored at least `min_score`, in order.
void FilterByMinScore(std::vector<Evidence>& list, double min_score);

// The strategies the pipeline runs. The strategy text ("R0".."R3") is parsed
// once, by ResolveRetrieveSettings; "R3" runs as kR2 with `graph` set.
enum class RetrieveStrategy { kR0, kR1, kR2 };

// "R0", "R1" or "R2".
const char* RetrieveStrategyName(RetrieveStrategy strategy);

// A strategy equals its name.
inline bool operator==(RetrieveStrategy strategy, const std::string& name) {
  return name == RetrieveStrategyName(strategy);
}

// The settings of one call after the request/configuration rules.
struct EffectiveRetrieveSettings {
  RetrieveStrategy strategy = RetrieveStrategy::kR1;
  bool graph = false;  // the request asked for "R3"
  int32_t top_k = kDefaultRetrieveTopK;
  int32_t max_chars_per_hit = kDefaultMaxCharsPerHit;
  int32_t max_total_chars = kDefaultMaxTotalChars;
  double min_score = 0.0;
  bool include_context = true;
  bool include_trace = true;
  int32_t pool_size = 16;
};

EffectiveRetrieveSettings ResolveRetrieveSettings(const RetrieveRequest& request,
                                                  const KnowledgeRuntimeConfig& config);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_RETRIEVE_PIPELINE_H_
