// What the runtime hands the retrieval and ingest pipelines (and, later, the
// ingest-queue workers and pack import): the one way those parts reach the
// runtime's store, clients, counters, audit log, configuration and trace
// files. The pipelines are free functions over this context; none of them
// knows the runtime class.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_PIPELINE_CONTEXT_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_PIPELINE_CONTEXT_H_

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/counters.h"
#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa/modules/knowledge/core/records.h"
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

// The store interface (store/kr_store.h). Only named here: the parts that run
// a pipeline build on kr_store and include its header.
class IKrStore;

// Every member outlives the pipeline call that receives the context; the
// functions must accept concurrent calls.
struct KrPipelineContext {
  const KnowledgeRuntimeConfig& config;
  IKrStore& store;
  IKrEmbeddingClient* embedding_client;  // may be null
  IKrRerankClient* rerank_client;        // may be null
  KrCounters& counters;
  // Writes one audit event of `principal`; never fails its caller.
  std::function<void(const char* event, const Principal& principal, nlohmann::json detail)> audit;
  // Today's quota day key, "YYYYMMDD" in local time.
  std::function<std::string()> day_key;
  // Writes the trace to <data_dir>/traces/<request_id>.json; silent on
  // failure.
  std::function<void(const RetrievalTrace& trace)> write_trace;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_PIPELINE_CONTEXT_H_
