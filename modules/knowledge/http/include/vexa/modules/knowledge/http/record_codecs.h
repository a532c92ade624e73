// JSON forms of the records that the knowledge HTTP protocol carries in its
// replies: the server writes them, the HTTP client runtime reads them back.
//
// Writers return a JSON object holding every key of the record (an empty
// chunk region list is the one key left out). Readers take the reply's value
// (or one item of a listed array) and return the record; a missing key leaves
// the record's protocol default. Readers throw the JSON library's type errors
// (306 for a value that is not an object, 302 for a key of the wrong type)
// and never return a partly filled record.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_RECORD_CODECS_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_RECORD_CODECS_H_

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/records.h"
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

nlohmann::json KnowledgeBaseToJson(const KnowledgeBase& base);
KnowledgeBase KnowledgeBaseFromJson(const nlohmann::json& value);

nlohmann::json KnowledgeSourceToJson(const KnowledgeSource& source);
KnowledgeSource KnowledgeSourceFromJson(const nlohmann::json& value);

nlohmann::json DocumentInfoToJson(const DocumentInfo& document);
DocumentInfo DocumentInfoFromJson(const nlohmann::json& value);

// "ocr_regions" is written only for a chunk with at least one region; read
// back, a value that is not an array gives no regions, an item that is not
// an object is skipped, and a missing
// "char_count" is the byte length of the "text" read.
nlohmann::json ChunkInfoToJson(const ChunkInfo& chunk);
ChunkInfo ChunkInfoFromJson(const nlohmann::json& value);

nlohmann::json IngestJobToJson(const IngestJob& job);
IngestJob IngestJobFromJson(const nlohmann::json& value);

nlohmann::json KnowledgeObjectToJson(const KnowledgeObject& object);
KnowledgeObject KnowledgeObjectFromJson(const nlohmann::json& value);

nlohmann::json EvidenceToJson(const Evidence& evidence);
Evidence EvidenceFromJson(const nlohmann::json& value);

nlohmann::json RetrievalTraceToJson(const RetrievalTrace& trace);
RetrievalTrace RetrievalTraceFromJson(const nlohmann::json& value);

// "trace" is always written whole; read back only when present (null fails).
nlohmann::json RetrieveResponseToJson(const RetrieveResponse& response);
RetrieveResponse RetrieveResponseFromJson(const nlohmann::json& value);

nlohmann::json SyncStatusToJson(const SyncStatus& status);
SyncStatus SyncStatusFromJson(const nlohmann::json& value);

nlohmann::json ExportPackResultToJson(const ExportPackResult& result);
ExportPackResult ExportPackResultFromJson(const nlohmann::json& value);

nlohmann::json ImportPackResultToJson(const ImportPackResult& result);
ImportPackResult ImportPackResultFromJson(const nlohmann::json& value);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_RECORD_CODECS_H_
