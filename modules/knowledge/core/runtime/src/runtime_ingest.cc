// Ingest entry point. The pipeline body, RunIngest, lives with the ingest
// pipeline (modules/knowledge/ingest).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "vexa/modules/knowledge/core/path_rules.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/store/kr_store.h"

#include "ondrik/platform/ignore_result.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"

namespace vexa::modules::knowledge {

KnowledgeStatusOr<IngestJob> KnowledgeRuntimeImpl::IngestFile(const IngestFileRequest& request) {
  // One ingest at a time: ingests, re-ingests and base deletions never overlap.
  ondrik::MutexLock lock(mu_);
  CleanUpInterruptedIngestsLocked();
  return RunIngest(PipelineContext(), request);
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kStagingFolder = "ingest_staging";

fs::path StagingFolder(const KnowledgeRuntimeConfig& config) {
  return ResolveHostPath((fs::path(config.data_dir) / kStagingFolder).string());
}

}  // namespace

void KnowledgeRuntimeImpl::RemoveStagedCopy(const std::string& uri) {
  if (uri.empty()) return;
  const fs::path staged = ResolveHostPath(uri);
  const fs::path folder = StagingFolder(config_);
  if (staged == folder || !IngestPathUnder(staged, folder)) return;
  std::error_code ignored;
  fs::remove(staged, ignored);
}

void KnowledgeRuntimeImpl::CleanUpInterruptedIngestsLocked() {
  // A live ingest stamps its job every few seconds, so a job unstamped for
  // kIngestStaleAfterMs is dead; the configured time stays an upper bound.
  if (config_.ingest_interrupted_after_ms <= 0) return;
  const int64_t after = std::min(config_.ingest_interrupted_after_ms, kIngestStaleAfterMs);
  KnowledgeStatusOr<std::vector<IngestJob>> jobs = store_->ListUnfinishedJobs(NowMs() - after);
  if (!jobs.ok()) return;
  for (IngestJob& job : jobs.value) {
    bool keep_staged = false;
    if (!job.document_id.empty()) {
      KnowledgeStatusOr<DocumentRow> document = store_->GetDocument(job.document_id);
      if (document.ok() && document.value.status == "indexed") {
        keep_staged = true;  // the staged file is the finished document's uri
      } else if (document.ok()) {
        ondrik::IgnoreResult(store_->DeleteDocumentCascade(job.document_id),
                             "a half-written document left behind is retried at the next start");
      }
    }
    if (!keep_staged) {
      // Staged files are named after their job: "<job id>_<name>".
      std::error_code error;
      for (fs::directory_iterator it(StagingFolder(config_), error), end; !error && it != end;
           it.increment(error)) {
        if (it->path().filename().string().rfind(job.id + "_", 0) == 0) {
          std::error_code ignored;
          fs::remove(it->path(), ignored);
        }
      }
    }
    spdlog::warn("KR ingest interrupted job={} kb={} phase={} document={}", job.id,
                 job.knowledge_base_id, job.phase, job.document_id);
    job.phase = "failed";
    job.error = "ingest interrupted";
    job.updated_at_ms = NowMs();
    ondrik::IgnoreResult(store_->UpdateJob(job),
                         "a job left unfinished is found again at the next start");
  }
}

}  // namespace vexa::modules::knowledge
