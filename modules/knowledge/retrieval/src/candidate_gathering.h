// Candidate gathering: one query text to a full-text candidate list and,
// when asked, a vector candidate list, recorded in the answer under
// construction.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_CANDIDATE_GATHERING_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_CANDIDATE_GATHERING_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/counters.h"
#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa/modules/knowledge/core/requests.h"
#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {

// What every gathering of one retrieval reads and writes. The pipeline
// builds it once per call; everything it refers to outlives the call.
struct GatheringContext {
  const KnowledgeRuntimeConfig& config;
  IKrStore& store;
  IKrEmbeddingClient* embedding_client;  // may be null
  // Gets kr_vector_scale_warn, kr_vector_scan_capped, kr_vector_ann_hits and
  // kr_vector_ann_rebuild.
  KrCounters& counters;
  const Principal& principal;
  const std::vector<std::string>& base_ids;  // the readable bases
  int32_t top_k;                             // effective, 1..32
  // Gets `degraded`, reasons, the embedding model id and trace stages.
  RetrieveResponse& response;
};

// Full-text candidates (always) and vector candidates (when `use_vector`)
// for `query`. The lists are cleared first. The elapsed whole milliseconds
// are added to `fts_ms` and `vector_ms`. Never fails: store and model
// failures leave candidates out and mark the answer degraded.
void GatherRetrievalCandidates(const GatheringContext& context, const std::string& query,
                               bool use_vector, std::vector<Evidence>& fts_list,
                               std::vector<Evidence>& vector_list, int64_t& fts_ms,
                               int64_t& vector_ms);

// Whole milliseconds since `start` on the monotonic clock.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_CANDIDATE_GATHERING_H_
