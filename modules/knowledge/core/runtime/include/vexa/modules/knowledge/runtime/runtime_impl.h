// KnowledgeRuntimeImpl: the in-process knowledge runtime on one local store.
//
// Internal to the library: nothing here is exported, and callers reach the
// class only through IKnowledgeRuntime. The header is shared by the source
// files of the library that implement its operations (bases and access,
// sources and documents, audit, metrics, ingest, retrieval, packs).
//
// Locks, in the order they may be taken: the runtime mutex (ingest,
// re-ingest and the cascade of a base deletion), the audit append lock
// (around one file append), then the store's own lock. Counters are atomics.
#ifndef VEXA_MODULES_KNOWLEDGE_RUNTIME_RUNTIME_IMPL_H_
#define VEXA_MODULES_KNOWLEDGE_RUNTIME_RUNTIME_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/platform/thread_annotations.h"
#include "vexa/modules/knowledge/core/counters.h"
#include "vexa/modules/knowledge/core/pipeline_context.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {

// Where an audit line is posted: the URL split as the uploader reads it.
struct AuditUploadTarget {
  bool use_tls = false;
  std::string host;
  int port = 0;
  std::string path = "/";
};

// The upload target of `url`; nothing when the URL does not begin with
// exactly "https://" or "http://".
std::optional<AuditUploadTarget> ParseAuditUploadUrl(const std::string& url);

// Whole seconds of the upload time-outs: max(1, t / 1000) where t is
// `timeout_ms`, or 5000 when that is 0 or less.
int AuditUploadTimeoutSeconds(int32_t timeout_ms);

// One audit line without its line feed: {detail, event, tenant_id, ts_ms,
// user_id}, compact, keys sorted, UTF-8 unescaped, invalid UTF-8 replaced
// by U+FFFD. A null event is written as "".
std::string BuildAuditLine(const char* event, const Principal& principal, nlohmann::json detail,
                           int64_t ts_ms);

class KnowledgeRuntimeImpl final : public IKnowledgeRuntime {
 public:
  KnowledgeRuntimeImpl(const KnowledgeRuntimeConfig& config, KnowledgeRuntimeDependencies deps);
  // Destroys the store first, then the clients, then the configuration.
  ~KnowledgeRuntimeImpl() override;
  KnowledgeRuntimeImpl(const KnowledgeRuntimeImpl&) = delete;
  KnowledgeRuntimeImpl& operator=(const KnowledgeRuntimeImpl&) = delete;

  int32_t AbiVersion() override;
  KnowledgeStatusOr<void> EnsureSchema() override;

  KnowledgeStatusOr<KnowledgeBase> CreateBase(const CreateBaseRequest& request) override;
  KnowledgeStatusOr<KnowledgeBase> UpdateBase(const UpdateBaseRequest& request) override;
  KnowledgeStatusOr<void> DeleteBase(const DeleteBaseRequest& request) override;
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const ListBasesRequest& request) override;
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& knowledge_base_id,
                                           const Principal& principal) override;

  KnowledgeStatusOr<KnowledgeSource> RegisterSource(const RegisterSourceRequest& request) override;
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(
      const ListSourcesRequest& request) override;
  KnowledgeStatusOr<IngestJob> IngestFile(const IngestFileRequest& request) override;
  KnowledgeStatusOr<IngestJob> GetJob(const std::string& job_id,
                                      const Principal& principal) override;
  KnowledgeStatusOr<IngestJob> Reingest(const std::string& document_id,
                                        const Principal& principal) override;
  KnowledgeStatusOr<std::vector<DocumentInfo>> ListDocuments(
      const ListDocumentsRequest& request) override;
  KnowledgeStatusOr<std::vector<ChunkInfo>> ListChunks(const ListChunksRequest& request) override;
  KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest& request) override;
  KnowledgeStatusOr<KnowledgeObject> GetObject(const GetObjectRequest& request) override;
  nlohmann::json Metrics() override;
  KnowledgeStatusOr<void> DeleteDocument(const std::string& document_id,
                                         const Principal& principal) override;
  KnowledgeStatusOr<ExportPackResult> ExportPack(const ExportPackRequest& request) override;
  KnowledgeStatusOr<ImportPackResult> ImportPack(const ImportPackRequest& request) override;
  KnowledgeStatusOr<SyncStatus> GetSyncStatus(const std::string& knowledge_base_id,
                                              const Principal& principal) override;

  // Adds `by` to the counter (sequentially consistent).
  void Count(KrCounter counter, int64_t by = 1);
  int64_t CounterValue(KrCounter counter) const;

 private:
  friend struct KnowledgeRuntimeTestAccess;

  // The context the retrieval and ingest pipelines run in: this runtime's
  // store, clients, counters, audit log and trace files.
  KrPipelineContext PipelineContext();

  // Appends one audit line to <data_dir>/audit.jsonl and uploads it when an
  // upload URL is set. Never fails its caller; problems show in counters.
  void Audit(const char* event, const Principal& principal, nlohmann::json detail);
  // Posts `line` to audit_upload_url and counts the outcome.
  void UploadAuditLine(const std::string& line);

  // The ingest pipeline's quota check (CheckIngestQuota of ingest) in this
  // runtime's context.
  KnowledgeStatusOr<void> CheckIngestQuota(const Principal& principal,
                                           const std::string& knowledge_base_id);
  // Ends the ingests that can never finish: jobs unstamped for
  // kIngestStaleAfterMs (at most the config's ingest_interrupted_after_ms)
  // get their rows cascade-deleted unless their document is "indexed",
  // their staged files removed, their jobs "failed" with "ingest
  // interrupted". The caller holds mu_, so no ingest of this runtime is
  // running; a live ingest of another process stamps its job every 5 s.
  void CleanUpInterruptedIngestsLocked() REQUIRES(mu_);
  // Removes `uri` when it is a staged copy under <data_dir>/ingest_staging.
  void RemoveStagedCopy(const std::string& uri);
  // Uses one unit of today's `field`; a failure is ignored.
  void UseDailyQuota(const std::string& tenant_id, const char* field);

  // The steps of ImportPack, in the order it takes them, over the state of
  // one import (runtime_packs.cc).
  struct PackImportRun;
  // The pack's root: the folder, or the archive unpacked under the data folder.
  KnowledgeStatusOr<void> OpenPackRoot(PackImportRun& run);
  // The manifest with its revision and pack id, and the conflict policy.
  KnowledgeStatusOr<void> ReadPackManifest(PackImportRun& run);
  // permission_denied "tenant mismatch" for a pack another tenant exported.
  KnowledgeStatusOr<void> CheckPackTenant(const PackImportRun& run);
  // invalid_argument naming the first element of "documents" that is not
  // an object of strings with a well-formed "file".
  KnowledgeStatusOr<void> CheckPackEntries(const nlohmann::json& documents);
  // The target base (checked, or created for the pack) and its revision.
  KnowledgeStatusOr<void> ResolveImportTarget(PackImportRun& run);
  // The import's answer when the pack is older than the base; nothing when
  // it is not (or the policy does not test).
  std::optional<KnowledgeStatusOr<ImportPackResult>> EndIfStale(PackImportRun& run);
  // The checkpoint of this pack and target, its settled hashes taken when asked.
  void ResumeCheckpoint(PackImportRun& run);
  // Settles one element of "documents"; true when it added a new document
  // to the base.
  bool ApplyPackDocument(PackImportRun& run, const nlohmann::json& element);
  KnowledgeStatusOr<ImportPackResult> EndPartially(PackImportRun& run);
  KnowledgeStatusOr<ImportPackResult> CompleteImport(PackImportRun& run);

  KnowledgeRuntimeConfig config_;
  KnowledgeRuntimeDependencies deps_;
  std::unique_ptr<IKrStore> store_;
  // The runtime mutex: held for a whole ingest, re-ingest or base cascade,
  // so that they run one after another. It guards those runs, not a member.
  ondrik::Mutex mu_;
  // Pack imports running now (config pack_import_max_parallel).
  std::atomic<int32_t> pack_imports_{0};
  const bool audit_enabled_;
  KrCounters counters_;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RUNTIME_RUNTIME_IMPL_H_
