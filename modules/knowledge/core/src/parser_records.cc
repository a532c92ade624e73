/*
 * Expands the record-member macro for three parser records and explicitly instantiates the status
 * wrapper around ParsedDocument.
 */
#include "vexa/modules/knowledge/core/parser_records.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(KrOcrRegion);
VEXA_KR_DEFINE_RECORD_MEMBERS(ParsedDocument);
VEXA_KR_DEFINE_RECORD_MEMBERS(DocumentParseOptions);

template struct KnowledgeStatusOr<ParsedDocument>;

}  // namespace vexa::modules::knowledge
