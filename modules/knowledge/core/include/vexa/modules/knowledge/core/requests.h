// Request and response records of the runtime's operations. Every request
// begins with the principal on whose behalf the operation runs.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_REQUESTS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_REQUESTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa/modules/knowledge/core/records.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// ---- Knowledge bases ----

struct VEXA_KR_API CreateBaseRequest {
  Principal principal;
  std::string name;
  std::string description;
  std::string visibility = "private";
  std::string embedding_model_id;
  // Optional identifier chosen by the caller; empty: a new "kb" id.
  std::string knowledge_base_id;

  VEXA_KR_RECORD_MEMBERS(CreateBaseRequest);
};

struct VEXA_KR_API UpdateBaseRequest {
  Principal principal;
  std::string knowledge_base_id;
  std::string name;
  std::string description;
  std::string visibility;

  VEXA_KR_RECORD_MEMBERS(UpdateBaseRequest);
};

struct VEXA_KR_API DeleteBaseRequest {
  Principal principal;
  std::string knowledge_base_id;

  VEXA_KR_RECORD_MEMBERS(DeleteBaseRequest);
};

struct VEXA_KR_API ListBasesRequest {
  Principal principal;
  bool include_inactive = false;

  VEXA_KR_RECORD_MEMBERS(ListBasesRequest);
};

// ---- Sources, documents, chunks and objects ----

struct VEXA_KR_API RegisterSourceRequest {
  Principal principal;
  std::string knowledge_base_id;
  std::string name;
  std::string type = "DOCUMENT";
  std::string mode = "INDEXED";
  std::string connector_json;
  // Optional identifier chosen by the caller; empty: a new "src" id.
  std::string source_id;

  VEXA_KR_RECORD_MEMBERS(RegisterSourceRequest);
};

struct VEXA_KR_API ListSourcesRequest {
  Principal principal;
  std::string knowledge_base_id;
  bool include_inactive = false;

  VEXA_KR_RECORD_MEMBERS(ListSourcesRequest);
};

struct VEXA_KR_API ListDocumentsRequest {
  Principal principal;
  std::string knowledge_base_id;

  VEXA_KR_RECORD_MEMBERS(ListDocumentsRequest);
};

struct VEXA_KR_API ListChunksRequest {
  Principal principal;
  std::string document_id;

  VEXA_KR_RECORD_MEMBERS(ListChunksRequest);
};

struct VEXA_KR_API GetObjectRequest {
  Principal principal;
  std::string object_id;

  VEXA_KR_RECORD_MEMBERS(GetObjectRequest);
};

// ---- Ingest ----

struct VEXA_KR_API IngestFileRequest {
  Principal principal;
  std::string knowledge_base_id;
  // Local file to ingest; with inline content it only names the document.
  std::string path;
  std::string title;
  std::string mime;
  std::string source_name;
  // Inline content; when set, path is not read.
  std::string content_override;
  // Inline content in standard Base64.
  std::string content_base64;
  // Set by hosts that take requests from outside the process (the HTTP
  // routes): `path` is then read only when the file it resolves to lies
  // under the principal's tenant folder (TenantRoot) of one of `path_roots`
  // (empty: of the runtime's inbox folder), or under one of
  // `shared_path_roots`, folders every tenant may name.
  bool confine_path_to_roots = false;
  std::vector<std::string> path_roots;
  std::vector<std::string> shared_path_roots;

  VEXA_KR_RECORD_MEMBERS(IngestFileRequest);
};

// ---- Retrieval ----

// Empty, zero, negative or false values take the configured defaults.
// The defaults of a retrieval's size settings: the request's own, the
// configuration's and the HTTP route's when a key is missing.
inline constexpr int32_t kDefaultRetrieveTopK = 8;
inline constexpr int32_t kDefaultMaxCharsPerHit = 1200;
inline constexpr int32_t kDefaultMaxTotalChars = 6000;

struct VEXA_KR_API RetrieveRequest {
  Principal principal;
  std::string query;
  // Empty: the tenant's active bases.
  std::vector<std::string> knowledge_base_ids;
  std::string strategy = "R1";
  int32_t top_k = kDefaultRetrieveTopK;
  int32_t max_chars_per_hit = kDefaultMaxCharsPerHit;
  int32_t max_total_chars = kDefaultMaxTotalChars;
  double min_score = 0.0;
  bool include_context = true;
  bool include_trace = true;
  int32_t rerank_candidates = 0;

  VEXA_KR_RECORD_MEMBERS(RetrieveRequest);
};

// One retrieved passage.
struct VEXA_KR_API Evidence {
  std::string object_id;
  std::string document_id;
  std::string chunk_id;
  std::string knowledge_base_id;
  std::string title;
  std::string text;
  double score = 0.0;
  std::string cite;

  VEXA_KR_RECORD_MEMBERS(Evidence);
};

// How one retrieval went.
struct VEXA_KR_API RetrievalTrace {
  std::string request_id;
  std::string strategy_applied;
  int32_t fts_candidates = 0;
  int32_t vec_candidates = 0;
  int32_t merged_candidates = 0;
  int32_t after_min_score = 0;
  int32_t after_rerank = 0;
  int32_t returned = 0;
  int64_t fts_ms = 0;
  int64_t embed_ms = 0;
  int64_t merge_ms = 0;
  int64_t rerank_ms = 0;
  int64_t total_ms = 0;
  bool degraded = false;
  std::vector<std::string> degraded_reasons;
  std::vector<std::string> stages;
  std::vector<std::string> subqueries;
  bool adequacy_ok = false;

  VEXA_KR_RECORD_MEMBERS(RetrievalTrace);
};

struct VEXA_KR_API RetrieveResponse {
  std::string request_id;  // prefix "ret"
  std::string strategy_applied;
  bool degraded = false;
  std::vector<std::string> degraded_reasons;
  std::vector<Evidence> evidence;  // best first
  std::string context_text;
  // "traces/<request_id>.json" when a trace file was written.
  std::string trace_ref;
  RetrievalTrace trace;
  std::string embedding_model_id;

  VEXA_KR_RECORD_MEMBERS(RetrieveResponse);
};

// ---- Knowledge packs ----

struct VEXA_KR_API ExportPackRequest {
  Principal principal;
  std::string knowledge_base_id;
  std::string output_dir;
  std::string output_zip;
  // 0: the next revision after the base's sync state.
  int64_t revision = 0;
  // Empty: a new "pack" id.
  std::string pack_id;

  VEXA_KR_RECORD_MEMBERS(ExportPackRequest);
};

struct VEXA_KR_API ExportPackResult {
  std::string pack_id;
  int64_t revision = 0;
  int32_t document_count = 0;
  std::string manifest_path;
  std::string zip_path;

  VEXA_KR_RECORD_MEMBERS(ExportPackResult);
};

struct VEXA_KR_API ImportPackRequest {
  Principal principal;
  // Empty: a new base is made for the pack.
  std::string knowledge_base_id;
  // A pack folder or a pack zip file.
  std::string pack_dir;
  // "central_wins" or "reject_stale".
  std::string conflict_policy = "central_wins";
  bool resume = true;
  // 0: no limit.
  int32_t max_new_documents = 0;

  VEXA_KR_RECORD_MEMBERS(ImportPackRequest);
};

struct VEXA_KR_API ImportPackResult {
  std::string knowledge_base_id;
  int64_t applied_revision = 0;
  int32_t imported = 0;
  int32_t skipped = 0;
  int32_t replaced = 0;
  bool stale_rejected = false;
  bool incomplete = false;
  int32_t resumed_skipped = 0;
  // The "file" of each pack document that could not be read (missing, not
  // a regular file, outside the pack, or over the per-document limit); an
  // import with any is incomplete.
  std::vector<std::string> unread_files;

  VEXA_KR_RECORD_MEMBERS(ImportPackResult);
};

extern template struct VEXA_KR_API KnowledgeStatusOr<RetrieveResponse>;
extern template struct VEXA_KR_API KnowledgeStatusOr<ExportPackResult>;
extern template struct VEXA_KR_API KnowledgeStatusOr<ImportPackResult>;

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_REQUESTS_H_
