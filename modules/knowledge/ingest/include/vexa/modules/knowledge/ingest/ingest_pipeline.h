// Functions of the ingest pipeline that hosts may use on their own. The
// pipeline itself is the runtime's IngestFile.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_INGEST_PIPELINE_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_INGEST_PIPELINE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/ingest/parser_records.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Copies of the regions, in their order, whose non-empty text occurs byte for
// byte in chunk_text, at most `max` of them; none when regions or chunk_text
// is empty or max is 0.
VEXA_KR_API std::vector<KrOcrRegion> SelectOcrRegionsForChunk(
    const std::vector<KrOcrRegion>& regions, const std::string& chunk_text, size_t max);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_INGEST_PIPELINE_H_
