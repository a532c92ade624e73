/*
 * Expands the record-member macro for the request, evidence, trace and result records, then
 * instantiates the status wrapper for the retrieve, export and import results. Those three are the
 * only types here that get a wrapper.
 */
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(CreateBaseRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(UpdateBaseRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(DeleteBaseRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(ListBasesRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(RegisterSourceRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(ListSourcesRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(ListDocumentsRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(ListChunksRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(GetObjectRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(IngestFileRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(RetrieveRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(Evidence);
VEXA_KR_DEFINE_RECORD_MEMBERS(RetrievalTrace);
VEXA_KR_DEFINE_RECORD_MEMBERS(RetrieveResponse);
VEXA_KR_DEFINE_RECORD_MEMBERS(ExportPackRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(ExportPackResult);
VEXA_KR_DEFINE_RECORD_MEMBERS(ImportPackRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(ImportPackResult);

// The wrapped type must be complete here, because explicit instantiation compiles the wrapper's
// members at once instead of waiting for their first use.
template struct KnowledgeStatusOr<RetrieveResponse>;
template struct KnowledgeStatusOr<ExportPackResult>;
template struct KnowledgeStatusOr<ImportPackResult>;

}  // namespace vexa::modules::knowledge
