// Ingest entry point. The pipeline body, RunIngest, lives with the ingest
// pipeline (modules/knowledge/ingest).
#include <mutex>

#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"

namespace vexa::modules::knowledge {

KnowledgeStatusOr<IngestJob> KnowledgeRuntimeImpl::IngestFile(const IngestFileRequest& request) {
  // One ingest at a time: ingests, re-ingests and base deletions never overlap.
  std::lock_guard<std::mutex> lock(mu_);
  return RunIngest(PipelineContext(), request);
}

}  // namespace vexa::modules::knowledge
