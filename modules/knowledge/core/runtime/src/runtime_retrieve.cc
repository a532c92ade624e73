// The in-process runtime's Retrieve: the retrieval pipeline run in the
// runtime's pipeline context. No runtime lock is taken, so retrievals run
// alongside each other and alongside an ingest.
#include "vexa/modules/knowledge/retrieval/run_retrieve.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"

namespace vexa::modules::knowledge {

KnowledgeStatusOr<RetrieveResponse> KnowledgeRuntimeImpl::Retrieve(const RetrieveRequest& request) {
  return RunRetrieve(PipelineContext(), request);
}

}  // namespace vexa::modules::knowledge
