// IKnowledgeRuntime: the one service interface of the knowledge runtime, its
// in-process factory and the process-wide shared runtime.
//
// The host, the HTTP routes and the ingest-queue workers call it. Two classes
// implement it: the in-process runtime on a local store (CreateKnowledgeRuntime)
// and the HTTP client runtime that forwards every call to a knowledge runtime
// server (CreateKnowledgeRuntimeHost picks one by configured mode). Failures
// are values; no operation throws.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/records.h"
#include "vexa/modules/knowledge/core/requests.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The order of the virtual operations is part of the library's interface.
// Operations with an identifier take it first and the principal second.
class VEXA_KR_API IKnowledgeRuntime {
 public:
  virtual ~IKnowledgeRuntime();

  // 1 for this version of the interface.
  virtual int32_t AbiVersion() = 0;
  // Prepares the data folder and opens and migrates the store; must succeed
  // before any other operation. May be called again: it reopens the store.
  virtual KnowledgeStatusOr<void> EnsureSchema() = 0;

  virtual KnowledgeStatusOr<KnowledgeBase> CreateBase(const CreateBaseRequest& request) = 0;
  virtual KnowledgeStatusOr<KnowledgeBase> UpdateBase(const UpdateBaseRequest& request) = 0;
  virtual KnowledgeStatusOr<void> DeleteBase(const DeleteBaseRequest& request) = 0;
  virtual KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(
      const ListBasesRequest& request) = 0;
  virtual KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& knowledge_base_id,
                                                   const Principal& principal) = 0;

  virtual KnowledgeStatusOr<KnowledgeSource> RegisterSource(
      const RegisterSourceRequest& request) = 0;
  virtual KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(
      const ListSourcesRequest& request) = 0;
  virtual KnowledgeStatusOr<IngestJob> IngestFile(const IngestFileRequest& request) = 0;
  virtual KnowledgeStatusOr<IngestJob> GetJob(const std::string& job_id,
                                              const Principal& principal) = 0;
  virtual KnowledgeStatusOr<IngestJob> Reingest(const std::string& document_id,
                                                const Principal& principal) = 0;
  virtual KnowledgeStatusOr<std::vector<DocumentInfo>> ListDocuments(
      const ListDocumentsRequest& request) = 0;
  virtual KnowledgeStatusOr<std::vector<ChunkInfo>> ListChunks(
      const ListChunksRequest& request) = 0;
  virtual KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest& request) = 0;
  virtual KnowledgeStatusOr<KnowledgeObject> GetObject(const GetObjectRequest& request) = 0;
  // Counters and store facts as one JSON object; cannot fail.
  virtual nlohmann::json Metrics() = 0;
  virtual KnowledgeStatusOr<void> DeleteDocument(const std::string& document_id,
                                                 const Principal& principal) = 0;
  virtual KnowledgeStatusOr<ExportPackResult> ExportPack(const ExportPackRequest& request) = 0;
  virtual KnowledgeStatusOr<ImportPackResult> ImportPack(const ImportPackRequest& request) = 0;
  virtual KnowledgeStatusOr<SyncStatus> GetSyncStatus(const std::string& knowledge_base_id,
                                                      const Principal& principal) = 0;
};

// The in-process runtime on a copy of `config`, holding `deps`. Opens nothing
// and touches no file: call EnsureSchema first. Never null.
VEXA_KR_API std::unique_ptr<IKnowledgeRuntime> CreateKnowledgeRuntime(
    const KnowledgeRuntimeConfig& config, KnowledgeRuntimeDependencies deps);

// The mode switch: `runtime_mode` "sidecar" or "fabric" in any letter case
// gives the HTTP client runtime (and `deps` are released unused); every other
// mode gives CreateKnowledgeRuntime. Does no I/O, never null.
VEXA_KR_API std::unique_ptr<IKnowledgeRuntime> CreateKnowledgeRuntimeHost(
    const KnowledgeRuntimeConfig& config, KnowledgeRuntimeDependencies deps);

// The process-wide shared runtime. On first use (or the first use after a
// shutdown) builds it with CreateKnowledgeRuntimeHost and runs EnsureSchema;
// null, with no shared runtime left, when that fails. Once one exists, later
// calls return it and ignore `config`; their `deps` are released. The
// library owns the runtime.
VEXA_KR_API IKnowledgeRuntime* EnsureSharedKnowledgeRuntime(const KnowledgeRuntimeConfig& config,
                                                            KnowledgeRuntimeDependencies deps);

// The shared runtime, or null.
VEXA_KR_API IKnowledgeRuntime* GetSharedKnowledgeRuntime();

// Destroys the shared runtime, if any. Nothing may still use it.
VEXA_KR_API void ShutdownSharedKnowledgeRuntime();

// The same operation under the name test harnesses look for.
VEXA_KR_API void ResetSharedKnowledgeRuntimeForTests();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_H_
