// Sources, documents, chunks, objects, jobs and sync status of the bases.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "ondrik/platform/ignore_result.h"
#include "src/runtime_util.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_util::InvalidArgument;
using runtime_util::PermissionDenied;

namespace {

using VoidResult = KnowledgeStatusOr<void>;

// Exact, case-sensitive match: "remote" in lower case or an empty mode counts as not remote, so
// RegisterSource then skips the connector rules.
bool IsRemoteMode(const std::string& mode) { return mode == "REMOTE" || mode == "HYBRID"; }

// The remote-source rules of a registration: the type of a remote source,
// its connector's shape, its status and the endpoint it needs. Changes
// `source` in place; a failure leaves the registration refused.
VoidResult ApplyRemoteConnectorRules(KnowledgeSource& source) {
  // "DOCUMENT" is also what RegisterSource fills in for an omitted type, so a remote source
  // registered without a type becomes "API" here. This must run before the endpoint test below,
  // which looks at the type.
  if (source.type == "DOCUMENT") source.type = "API";
  if (source.connector_json.empty()) {
    return VoidResult::Fail(InvalidArgument("REMOTE/HYBRID source requires connector_json"));
  }
  // Being valid JSON is not enough: an array such as [1] is refused too, because the member reads
  // below need an object.
  const json connector = runtime_util::ParseJsonQuietly(source.connector_json);
  if (!connector.is_object()) {
    return VoidResult::Fail(InvalidArgument("connector_json must be object"));
  }
  // Members of the wrong JSON type read as absent.
  const std::string kind = runtime_util::StringMember(connector, "kind").value_or("");
  const std::string status = runtime_util::StringMember(connector, "status").value_or("");
  // A connector that is not in use yet is accepted without an endpoint. The source is stored as
  // inactive, and the return skips the endpoint rule, so this test has to stay ahead of it.
  if (status == "planned" || status == "optional") {
    source.status = "inactive";
    return {};
  }
  // Type "API" needs an endpoint whatever the kind says. For other types the kind decides, and a
  // missing kind counts as needing one. Type "DOCUMENT" with kind "custom" has already become
  // "API" and so needs an endpoint, while type "FEED" with kind "custom" does not.
  const bool needs_endpoint =
      source.type == "API" || kind == "api" || kind == "remote_kr" || kind.empty();
  if (!needs_endpoint) return {};
  // base_url is a fallback, tried only when endpoint reads as absent. If both are present,
  // endpoint alone decides the check. The value is only tested for being non-empty; it is not
  // copied into the source, which keeps connector_json as it was given.
  std::optional<std::string> endpoint = runtime_util::StringMember(connector, "endpoint");
  if (!endpoint) endpoint = runtime_util::StringMember(connector, "base_url");
  if (endpoint.value_or("").empty()) {
    return VoidResult::Fail(
        InvalidArgument("connector_json.endpoint (or base_url) required for API/REMOTE_KR"));
  }
  return {};
}

// Copies the row's own columns only. chunk_count is not among them, so ListDocuments sets it
// afterwards from a separate chunk query.
DocumentInfo ToDocumentInfo(const DocumentRow& row) {
  DocumentInfo info;
  info.document_id = row.id;
  info.knowledge_base_id = row.knowledge_base_id;
  info.title = row.title;
  info.mime = row.mime;
  info.uri = row.uri;
  info.byte_size = row.byte_size;
  info.content_hash = row.content_hash;
  info.status = row.status;
  info.error = row.error;
  info.created_at_ms = row.created_at_ms;
  info.updated_at_ms = row.updated_at_ms;
  return info;
}

// Reads the optional "ocr_regions" array of a chunk's metadata. A missing or non-array member
// gives an empty list rather than an error.
std::vector<OcrRegionInfo> ReadOcrRegions(const json& metadata) {
  std::vector<OcrRegionInfo> regions;
  auto it = metadata.find("ocr_regions");
  if (it == metadata.end() || !it->is_array()) return regions;
  for (const json& element : *it) {
    // Elements that are not objects are dropped, so the result can be shorter than the array:
    // [{"text":"a"}, 5] yields one region. Positions in the result therefore need not match
    // positions in the metadata.
    if (!element.is_object()) continue;
    OcrRegionInfo region;
    region.text = SanitizeUtf8(runtime_util::StringMember(element, "text").value_or(""));
    region.left = runtime_util::FloatMember(element, "left");
    region.top = runtime_util::FloatMember(element, "top");
    region.right = runtime_util::FloatMember(element, "right");
    region.bottom = runtime_util::FloatMember(element, "bottom");
    region.confidence = runtime_util::FloatMember(element, "confidence");
    region.image_index = runtime_util::Int32Member(element, "image_index");
    regions.push_back(std::move(region));
  }
  return regions;
}

// Fills the chunk in two stages: the row's columns first, then what the metadata adds. Absent or
// non-object metadata ends the work early and still returns a usable chunk, with section path,
// semantic type and regions left at their defaults.
ChunkInfo ToChunkInfo(const ChunkRow& row) {
  ChunkInfo info;
  info.chunk_id = row.id;
  info.document_id = row.document_id;
  info.ordinal = row.ordinal;
  info.text = SanitizeUtf8(row.text);
  // Measured on the sanitized text, so it agrees with the text returned even if sanitizing changed
  // its length. The unit is bytes: a letter that takes two bytes in UTF-8 adds 2.
  info.char_count = static_cast<int32_t>(info.text.size());
  if (row.metadata_json.empty()) return info;
  const json metadata = runtime_util::ParseJsonQuietly(row.metadata_json);
  if (!metadata.is_object()) return info;
  info.section_path =
      SanitizeUtf8(runtime_util::StringMember(metadata, "section_path").value_or(""));
  info.semantic_type = runtime_util::StringMember(metadata, "semantic_type").value_or("");
  info.ocr_regions = ReadOcrRegions(metadata);
  return info;
}

}  // namespace

// Registers a source or, when the caller passes an id, updates the one stored under it. Required
// fields and write access are checked first, then defaults are filled in, then the remote rules
// adjust the result, and only then is it stored.
KnowledgeStatusOr<KnowledgeSource> KnowledgeRuntimeImpl::RegisterSource(
    const RegisterSourceRequest& request) {
  using SourceResult = KnowledgeStatusOr<KnowledgeSource>;
  const Principal& principal = request.principal;
  if (principal.tenant_id.empty() || request.knowledge_base_id.empty() || request.name.empty()) {
    return SourceResult::Fail(InvalidArgument("tenant_id/knowledge_base_id/name required"));
  }
  KnowledgeStatusOr<void> access =
      RequireAccess(*store_, principal, request.knowledge_base_id, AccessLevel::kWrite);
  if (!access.ok()) return SourceResult::Fail(std::move(access.error));
  KnowledgeSource source;
  // Only an omitted id gets a new one; a given id reaches the upsert unchanged, which lets a
  // caller register the same source again.
  source.id = request.source_id.empty() ? NewId("src") : request.source_id;
  source.knowledge_base_id = request.knowledge_base_id;
  source.tenant_id = principal.tenant_id;
  source.name = request.name;
  // Defaults have to be in place before the remote rules run, since those rules test the type and
  // the mode decides whether they run at all. An omitted mode becomes "INDEXED", which skips them.
  source.type = request.type.empty() ? "DOCUMENT" : request.type;
  source.mode = request.mode.empty() ? "INDEXED" : request.mode;
  // Starting value only: the remote rules turn it to "inactive" for a planned or optional
  // connector.
  source.status = "active";
  source.connector_json = request.connector_json;
  source.version = 1;
  // The rules edit the local source, so a refusal here leaves the store untouched. In other modes
  // connector_json is stored as given.
  if (IsRemoteMode(source.mode)) {
    VoidResult rules = ApplyRemoteConnectorRules(source);
    if (!rules.ok()) return SourceResult::Fail(std::move(rules.error));
  }
  // The store refuses (conflict) an id held by another base or tenant, so a
  // caller cannot rewrite a source it has no right to.
  VoidResult stored = store_->UpsertSource(source);
  if (!stored.ok()) return SourceResult::Fail(std::move(stored.error));
  // Counted after the store has accepted the source, so refused registrations do not raise the
  // counter.
  Count(KrCounter::kSourcesRegistered);
  // Hands back the local copy, which shows the caller the generated id and any type or status the
  // rules changed.
  return SourceResult::Ok(std::move(source));
}

KnowledgeStatusOr<std::vector<KnowledgeSource>> KnowledgeRuntimeImpl::ListSources(
    const ListSourcesRequest& request) {
  using ListResult = KnowledgeStatusOr<std::vector<KnowledgeSource>>;
  const Principal& principal = request.principal;
  if (principal.tenant_id.empty() || request.knowledge_base_id.empty()) {
    return ListResult::Fail(InvalidArgument("tenant_id/knowledge_base_id required"));
  }
  KnowledgeStatusOr<void> access =
      RequireAccess(*store_, principal, request.knowledge_base_id, AccessLevel::kRead);
  if (!access.ok()) return ListResult::Fail(std::move(access.error));
  // Sources that registration marked inactive are the reason for this flag; the choice is passed
  // on to the store, and nothing is filtered here.
  return store_->ListSources(principal.tenant_id, request.knowledge_base_id,
                             request.include_inactive);
}

// Lists a base's documents with their chunk counts. Rows come from one store call, but each count
// takes a further call, so the cost grows with the number of documents.
KnowledgeStatusOr<std::vector<DocumentInfo>> KnowledgeRuntimeImpl::ListDocuments(
    const ListDocumentsRequest& request) {
  using ListResult = KnowledgeStatusOr<std::vector<DocumentInfo>>;
  const Principal& principal = request.principal;
  const std::string& kb = request.knowledge_base_id;
  if (principal.tenant_id.empty() || kb.empty()) {
    return ListResult::Fail(InvalidArgument("tenant_id/knowledge_base_id required"));
  }
  KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, kb, AccessLevel::kRead);
  if (!access.ok()) return ListResult::Fail(std::move(access.error));
  KnowledgeStatusOr<std::vector<DocumentRow>> rows = store_->ListDocuments(principal.tenant_id, kb);
  if (!rows.ok()) return ListResult::Fail(std::move(rows.error));
  std::vector<DocumentInfo> documents;
  documents.reserve(rows.value.size());
  for (const DocumentRow& row : rows.value) {
    DocumentInfo info = ToDocumentInfo(row);
    KnowledgeStatusOr<std::vector<ChunkRow>> chunks = store_->ListChunks(row.id);
    // A failed chunk read gives a count of 0 instead of failing the whole listing, so 0 means
    // either no chunks or a count that could not be read.
    info.chunk_count = chunks.ok() ? static_cast<int32_t>(chunks.value.size()) : 0;
    documents.push_back(std::move(info));
  }
  return ListResult::Ok(std::move(documents));
}

// The request names only a document, so its row is loaded first to learn the tenant and base that
// the checks need. The chunks are read only after both checks pass.
KnowledgeStatusOr<std::vector<ChunkInfo>> KnowledgeRuntimeImpl::ListChunks(
    const ListChunksRequest& request) {
  using ListResult = KnowledgeStatusOr<std::vector<ChunkInfo>>;
  const Principal& principal = request.principal;
  if (principal.tenant_id.empty() || request.document_id.empty()) {
    return ListResult::Fail(InvalidArgument("tenant_id/document_id required"));
  }
  KnowledgeStatusOr<DocumentRow> document = store_->GetDocument(request.document_id);
  if (!document.ok()) return ListResult::Fail(std::move(document.error));
  if (document.value.tenant_id != principal.tenant_id) {
    return ListResult::Fail(PermissionDenied("tenant mismatch"));
  }
  const std::string& kb = document.value.knowledge_base_id;
  KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, kb, AccessLevel::kRead);
  if (!access.ok()) return ListResult::Fail(std::move(access.error));
  KnowledgeStatusOr<std::vector<ChunkRow>> rows = store_->ListChunks(request.document_id);
  if (!rows.ok()) return ListResult::Fail(std::move(rows.error));
  std::vector<ChunkInfo> chunks;
  chunks.reserve(rows.value.size());
  // Turns an exception from converting a row, such as one thrown by the JSON library, into an
  // internal error, so that callers see a failed status. One bad row fails the whole call, and
  // chunks converted before it are discarded.
  try {
    for (const ChunkRow& row : rows.value) chunks.push_back(ToChunkInfo(row));
  } catch (const std::exception& e) {
    return ListResult::Fail(
        runtime_util::Error(KnowledgeErrorCode::kInternal, std::string("ListChunks: ") + e.what()));
  }
  return ListResult::Ok(std::move(chunks));
}

// Access is granted per base, and the base is known only from the stored object, so the object is
// loaded before the check and returned only if the check passes. A store failure is passed on
// unchanged.
KnowledgeStatusOr<KnowledgeObject> KnowledgeRuntimeImpl::GetObject(
    const GetObjectRequest& request) {
  KnowledgeStatusOr<KnowledgeObject> object = store_->GetObject(request.object_id);
  if (!object.ok()) return object;
  KnowledgeStatusOr<void> access =
      RequireAccess(*store_, request.principal, object.value.knowledge_base_id, AccessLevel::kRead);
  if (!access.ok()) return KnowledgeStatusOr<KnowledgeObject>::Fail(std::move(access.error));
  return object;
}

// The tenant is recorded on the job, so the job has to be loaded before it can be compared with
// the caller's. On a mismatch the caller gets the refusal and none of the job's contents.
KnowledgeStatusOr<IngestJob> KnowledgeRuntimeImpl::GetJob(const std::string& job_id,
                                                          const Principal& principal) {
  KnowledgeStatusOr<IngestJob> job = store_->GetJob(job_id);
  if (!job.ok()) return job;
  if (job.value.tenant_id != principal.tenant_id) {
    return KnowledgeStatusOr<IngestJob>::Fail(PermissionDenied("tenant mismatch"));
  }
  return job;
}

KnowledgeStatusOr<SyncStatus> KnowledgeRuntimeImpl::GetSyncStatus(
    const std::string& knowledge_base_id, const Principal& principal) {
  using StatusResult = KnowledgeStatusOr<SyncStatus>;
  // The text names the key that "/v1/sync/status" reads, so that a caller
  // knows what to add.
  if (knowledge_base_id.empty()) {
    return StatusResult::Fail(InvalidArgument("knowledge_base_id required"));
  }
  // Read access is enough, and the sync state is not loaded until it is granted.
  KnowledgeStatusOr<void> access =
      RequireAccess(*store_, principal, knowledge_base_id, AccessLevel::kRead);
  if (!access.ok()) return StatusResult::Fail(std::move(access.error));
  KnowledgeStatusOr<SyncStateRow> row = store_->GetSyncState(knowledge_base_id);
  if (!row.ok()) return StatusResult::Fail(std::move(row.error));
  return StatusResult::Ok(ToSyncStatus(row.value));
}

// Deletes a document with the store's cascade, then tidies up what lies outside the store. The row
// is loaded first because it supplies both the base for the access check and the uri needed once
// the row is gone.
VoidResult KnowledgeRuntimeImpl::DeleteDocument(const std::string& document_id,
                                                const Principal& principal) {
  KnowledgeStatusOr<DocumentRow> document = store_->GetDocument(document_id);
  if (!document.ok()) return VoidResult::Fail(std::move(document.error));
  const std::string& kb = document.value.knowledge_base_id;
  KnowledgeStatusOr<void> access = RequireAccess(*store_, principal, kb, AccessLevel::kWrite);
  if (!access.ok()) return VoidResult::Fail(std::move(access.error));
  VoidResult deleted = store_->DeleteDocumentCascade(document_id);
  // The staged copy is removed only after the cascade succeeds, so a failed delete does not leave
  // a remaining document without its file. The audit entry likewise records completed deletions
  // only.
  if (deleted.ok()) {
    RemoveStagedCopy(document.value.uri);
    Audit("delete_document", principal, json{{"document_id", document_id}});
  }
  return deleted;
}

// Runs a stored document through the ingest pipeline again. The order matters: load the row, check
// write access, build the request, run the checks that can refuse, delete the old document, then
// ingest.
KnowledgeStatusOr<IngestJob> KnowledgeRuntimeImpl::Reingest(const std::string& document_id,
                                                            const Principal& principal) {
  using JobResult = KnowledgeStatusOr<IngestJob>;
  KnowledgeStatusOr<DocumentRow> document = store_->GetDocument(document_id);
  if (!document.ok()) return JobResult::Fail(std::move(document.error));
  KnowledgeStatusOr<void> access =
      RequireAccess(*store_, principal, document.value.knowledge_base_id, AccessLevel::kWrite);
  if (!access.ok()) return JobResult::Fail(std::move(access.error));
  // Everything the pipeline needs is taken from the row now, because the row will be deleted
  // before the ingest runs. The path is the document's own uri, which is why this method, unlike
  // DeleteDocument, must not remove the staged copy.
  IngestFileRequest request;
  request.principal = principal;
  request.knowledge_base_id = document.value.knowledge_base_id;
  request.path = document.value.uri;
  request.title = document.value.title;
  request.mime = document.value.mime;

  // Refusals the pipeline would give without reading the content are
  // checked before anything is deleted, so a re-ingest that cannot succeed
  // leaves the document in place.
  VoidResult quota = CheckIngestQuota(principal, request.knowledge_base_id);
  if (!quota.ok()) return JobResult::Fail(std::move(quota.error));
  // The file must still pass the path rules built for this request. If it has since been moved or
  // deleted, the call ends here with the old document intact.
  VoidResult readable =
      CheckIngestSourceFile(request.path, IngestPathRulesFor(config_, request, true));
  if (!readable.ok()) return JobResult::Fail(std::move(readable.error));

  // The pipeline makes a new document either way; the old one must go.
  ondrik::IgnoreResult(store_->DeleteDocumentCascade(document_id),
                       "the ingest runs whatever the cascade returned");
  // Held until the ingest returns, so anything else that takes mu_ waits for the whole run.
  // Retrieve takes no lock and carries on meanwhile.
  ondrik::MutexLock lock(mu_);
  return RunIngest(PipelineContext(), request, true);
}

}  // namespace vexa::modules::knowledge
