/*
 * Expands the record-member macro for the stored and reported knowledge records, then instantiates
 * the status wrapper for single records and for lists of them. The one hand-written function turns
 * a stored sync row into the status given to callers.
 */
#include "vexa/modules/knowledge/core/records.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(Principal);
VEXA_KR_DEFINE_RECORD_MEMBERS(KnowledgeBase);
VEXA_KR_DEFINE_RECORD_MEMBERS(KnowledgeSource);
VEXA_KR_DEFINE_RECORD_MEMBERS(DocumentRow);
VEXA_KR_DEFINE_RECORD_MEMBERS(ChunkRow);
VEXA_KR_DEFINE_RECORD_MEMBERS(KnowledgeObject);
VEXA_KR_DEFINE_RECORD_MEMBERS(EmbRow);
VEXA_KR_DEFINE_RECORD_MEMBERS(FtsHit);
VEXA_KR_DEFINE_RECORD_MEMBERS(IngestJob);
VEXA_KR_DEFINE_RECORD_MEMBERS(SyncStateRow);
VEXA_KR_DEFINE_RECORD_MEMBERS(SyncStatus);
VEXA_KR_DEFINE_RECORD_MEMBERS(DocumentInfo);
VEXA_KR_DEFINE_RECORD_MEMBERS(OcrRegionInfo);
VEXA_KR_DEFINE_RECORD_MEMBERS(ChunkInfo);

// Explicit instantiation compiles the wrapper's members for the named type in this one place, so
// each record, and each vector's element type, must be complete by this point.
template struct KnowledgeStatusOr<KnowledgeBase>;
template struct KnowledgeStatusOr<KnowledgeSource>;
template struct KnowledgeStatusOr<KnowledgeObject>;
template struct KnowledgeStatusOr<IngestJob>;
template struct KnowledgeStatusOr<DocumentRow>;
template struct KnowledgeStatusOr<SyncStateRow>;
template struct KnowledgeStatusOr<SyncStatus>;
template struct KnowledgeStatusOr<std::vector<ChunkInfo>>;
template struct KnowledgeStatusOr<std::vector<ChunkRow>>;
template struct KnowledgeStatusOr<std::vector<DocumentInfo>>;
template struct KnowledgeStatusOr<std::vector<DocumentRow>>;
template struct KnowledgeStatusOr<std::vector<EmbRow>>;
template struct KnowledgeStatusOr<std::vector<FtsHit>>;
template struct KnowledgeStatusOr<std::vector<KnowledgeBase>>;
template struct KnowledgeStatusOr<std::vector<KnowledgeSource>>;

// Copies field by field. A field added to SyncStatus keeps its default value until it is also
// copied here.
SyncStatus ToSyncStatus(const SyncStateRow& row) {
  SyncStatus status;
  status.knowledge_base_id = row.knowledge_base_id;
  status.revision = row.revision;
  status.last_pack_id = row.last_pack_id;
  status.updated_at_ms = row.updated_at_ms;
  return status;
}

}  // namespace vexa::modules::knowledge
