// Helpers of the ingest pipeline for its content and its chunk rows: the
// Base64 decoder, the staging file name and the chunk metadata text.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_INGEST_CONTENT_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_INGEST_CONTENT_H_

#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/parser_records.h"

namespace vexa::modules::knowledge {

// Decodes standard Base64 after removing spaces, tabs, carriage returns and
// line feeds. Empty when nothing is left, when the text is too long for the
// decoder, and when it holds a byte outside the Base64 alphabet, a "="
// before its final padding or more than two "=": a corrupt upload is
// refused instead of being stored truncated.
std::string DecodeBase64Content(const std::string& text);

// "<job_id>_<name>", where name is the part of path (or, when path is empty,
// of title) after the last '/' or '\', with each of < > : " | ? * replaced
// by '_'; "upload.bin" for an empty name. Other bytes stay as they are.
std::string StagingFileName(const std::string& job_id, const std::string& path,
                            const std::string& title);

// The chunk row's metadata: compact JSON, keys sorted, UTF-8 unescaped, with
// "section_path", "semantic_type" and "strategy", and "ocr_regions" plus
// "source":"ocr" when regions are given. Texts are repaired with
// SanitizeUtf8 first, so the text is always valid UTF-8 and the dump never
// throws.
std::string ChunkMetadataJson(const std::string& strategy, const std::string& semantic_type,
                              const std::string& section_path,
                              const std::vector<KrOcrRegion>& regions);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_INGEST_CONTENT_H_
