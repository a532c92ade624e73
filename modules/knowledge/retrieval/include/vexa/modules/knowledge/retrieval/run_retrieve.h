// The retrieval pipeline's entry, called by the in-process runtime's
// Retrieve with its pipeline context. Internal to the library: not exported.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_RUN_RETRIEVE_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_RUN_RETRIEVE_H_

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/pipeline_context.h"
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

// Answers one request: request checks, the daily quota, effective settings,
// access filtering, the stages of each strategy, the minimum score, rerank,
// the final cut and byte budgets, the context text, the trace, quota use,
// counters and audit. Fails only with invalid_argument "tenant_id/query
// required" and quota_exceeded "daily retrieve quota"; every other trouble
// is reported through `degraded` and its reasons. Takes no runtime lock.
KnowledgeStatusOr<RetrieveResponse> RunRetrieve(const KrPipelineContext& context,
                                                const RetrieveRequest& request);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_RUN_RETRIEVE_H_
