// Ingest entry point. The pipeline body, RunIngest, is completed by the
// ingest pipeline; until then it refuses every request.
#include <mutex>

#include "src/runtime/runtime_util.h"
#include "vexa/modules/knowledge/core/runtime_impl.h"

namespace vexa::modules::knowledge {

KnowledgeStatusOr<IngestJob> KnowledgeRuntimeImpl::IngestFile(const IngestFileRequest& request) {
  // One ingest at a time: ingests, re-ingests and base deletions never overlap.
  std::lock_guard<std::mutex> lock(mu_);
  return RunIngest(request);
}

KnowledgeStatusOr<IngestJob> KnowledgeRuntimeImpl::RunIngest(const IngestFileRequest&) {
  return KnowledgeStatusOr<IngestJob>::Fail(
      runtime_util::Error(KnowledgeErrorCode::kUnimplemented, "ingest pipeline not available"));
}

}  // namespace vexa::modules::knowledge
