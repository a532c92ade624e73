// The heuristic query planner of the planned retrieval strategies: a query
// split into up to N distinct sub-queries (the whole query, quoted phrases,
// clauses, the halves around a connector word, Chinese runs and pairs).
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_QUERY_PLANNER_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_QUERY_PLANNER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

struct VEXA_KR_API QueryPlannerOptions {
  // 0 or less: 4.
  int32_t max_subqueries = 4;

  VEXA_KR_RECORD_MEMBERS(QueryPlannerOptions);
};

struct VEXA_KR_API QueryPlan {
  // Trimmed, non-empty and distinct ignoring ASCII case, in the order added.
  std::vector<std::string> subqueries;
  // "empty" (blank query), "single" (one sub-query) or "heuristic".
  std::string mode;

  VEXA_KR_RECORD_MEMBERS(QueryPlan);
};

// Pure: no I/O, no state. A blank query gives the empty plan.
VEXA_KR_API QueryPlan PlanAgenticQueries(const std::string& query,
                                         const QueryPlannerOptions& options);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_QUERY_PLANNER_H_
