// Plain value records that the runtime, the stores, retrieval, ingest and the
// HTTP layer pass to one another. Each owns its data; copy and move are
// member-wise. Field order is the declared order; for the row records it is
// also the column order of the stores' queries.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RECORDS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The caller identity; first member of every request record.
struct VEXA_KR_API Principal {
  std::string tenant_id;
  std::string user_id;
  std::vector<std::string> roles;

  VEXA_KR_RECORD_MEMBERS(Principal);
};

// Table knowledge_base.
struct VEXA_KR_API KnowledgeBase {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string description;
  std::string visibility;  // "private" or "tenant"
  std::string embedding_model_id;
  std::string status;  // "active" for a live base
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::string created_by;

  VEXA_KR_RECORD_MEMBERS(KnowledgeBase);
};

// Table knowledge_source.
struct VEXA_KR_API KnowledgeSource {
  std::string id;
  std::string knowledge_base_id;
  std::string tenant_id;
  std::string name;
  std::string type = "DOCUMENT";
  std::string mode = "INDEXED";  // "INDEXED", "REMOTE" or "HYBRID"
  std::string status = "active";
  std::string connector_json;
  int32_t version = 1;

  VEXA_KR_RECORD_MEMBERS(KnowledgeSource);
};

// Table document.
struct VEXA_KR_API DocumentRow {
  std::string id;
  std::string knowledge_base_id;
  std::string source_id;
  std::string tenant_id;
  std::string title;
  std::string mime;
  std::string uri;
  int64_t byte_size = 0;
  std::string content_hash;  // Sha256Hex of the preprocessed text
  std::string status;        // "chunking", "indexed" or "failed"
  std::string error;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::string body;

  VEXA_KR_RECORD_MEMBERS(DocumentRow);
};

// Table chunk.
struct VEXA_KR_API ChunkRow {
  std::string id;
  std::string document_id;
  int32_t ordinal = 0;
  std::string text;
  std::string metadata_json;

  VEXA_KR_RECORD_MEMBERS(ChunkRow);
};

// Table knowledge_object.
struct VEXA_KR_API KnowledgeObject {
  std::string id;
  std::string knowledge_base_id;
  std::string source_id;
  std::string tenant_id;
  std::string type;
  std::string title;
  std::string text;
  std::string document_id;
  std::string chunk_id;
  int32_t revision = 1;
  double quality_score = 0.0;
  int64_t created_at_ms = 0;

  VEXA_KR_RECORD_MEMBERS(KnowledgeObject);
};

// A stored embedding joined with its chunk and object.
struct VEXA_KR_API EmbRow {
  std::string chunk_id;
  std::string object_id;
  std::string knowledge_base_id;
  std::string document_id;
  std::string tenant_id;
  std::string text;
  std::string title;
  std::vector<float> vector;

  VEXA_KR_RECORD_MEMBERS(EmbRow);
};

// One full-text search hit.
struct VEXA_KR_API FtsHit {
  std::string chunk_id;
  std::string document_id;
  std::string knowledge_base_id;
  std::string tenant_id;
  std::string text;
  double rank = 0.0;

  VEXA_KR_RECORD_MEMBERS(FtsHit);
};

// Table ingest_job; idempotent_hit and chunk_count are filled only by the run
// that returns the job.
struct VEXA_KR_API IngestJob {
  std::string id;
  std::string tenant_id;
  std::string document_id;
  std::string knowledge_base_id;
  std::string phase;
  double progress = 0.0;
  std::string error;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  bool idempotent_hit = false;
  int32_t chunk_count = 0;

  VEXA_KR_RECORD_MEMBERS(IngestJob);
};

// Table sync_state.
struct VEXA_KR_API SyncStateRow {
  std::string knowledge_base_id;
  int64_t revision = 0;
  std::string last_pack_id;
  int64_t updated_at_ms = 0;

  VEXA_KR_RECORD_MEMBERS(SyncStateRow);
};

// Result of the runtime's sync-status query; the same fields as SyncStateRow.
struct VEXA_KR_API SyncStatus {
  std::string knowledge_base_id;
  int64_t revision = 0;
  std::string last_pack_id;
  int64_t updated_at_ms = 0;

  VEXA_KR_RECORD_MEMBERS(SyncStatus);
};

// The sync status a base's sync-state row reports: every field copied. The
// one place the two records meet.
SyncStatus ToSyncStatus(const SyncStateRow& row);

// One item of the document listing.
struct VEXA_KR_API DocumentInfo {
  std::string document_id;
  std::string knowledge_base_id;
  std::string title;
  std::string mime;
  std::string uri;
  int64_t byte_size = 0;
  std::string content_hash;
  std::string status;
  std::string error;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  int32_t chunk_count = 0;

  VEXA_KR_RECORD_MEMBERS(DocumentInfo);
};

// One OCR region of a chunk, as the chunk listing reports it.
struct VEXA_KR_API OcrRegionInfo {
  std::string text;
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float confidence = 0.0f;
  int32_t image_index = 0;

  VEXA_KR_RECORD_MEMBERS(OcrRegionInfo);
};

// One item of the chunk listing.
struct VEXA_KR_API ChunkInfo {
  std::string chunk_id;
  std::string document_id;
  int32_t ordinal = 0;
  std::string text;
  int32_t char_count = 0;
  std::string section_path;
  std::string semantic_type;
  std::vector<OcrRegionInfo> ocr_regions;

  VEXA_KR_RECORD_MEMBERS(ChunkInfo);
};

extern template struct VEXA_KR_API KnowledgeStatusOr<KnowledgeBase>;
extern template struct VEXA_KR_API KnowledgeStatusOr<KnowledgeSource>;
extern template struct VEXA_KR_API KnowledgeStatusOr<KnowledgeObject>;
extern template struct VEXA_KR_API KnowledgeStatusOr<IngestJob>;
extern template struct VEXA_KR_API KnowledgeStatusOr<DocumentRow>;
extern template struct VEXA_KR_API KnowledgeStatusOr<SyncStateRow>;
extern template struct VEXA_KR_API KnowledgeStatusOr<SyncStatus>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<ChunkInfo>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<ChunkRow>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<DocumentInfo>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<DocumentRow>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<EmbRow>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<FtsHit>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<KnowledgeBase>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<KnowledgeSource>>;

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RECORDS_H_
