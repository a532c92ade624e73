// The readers the document parser hands whole files to: the Office readers
// (DOCX, XLSX and the zip entry test), and the PDF reader.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_DOCUMENT_READERS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_DOCUMENT_READERS_H_

#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/parser_records.h"

namespace vexa::modules::knowledge {

// True when the bytes open as a zip archive holding the entry.
bool ZipHasEntry(const std::string& bytes, const std::string& entry);
KnowledgeStatusOr<ParsedDocument> ParseDocx(const std::string& bytes);
KnowledgeStatusOr<ParsedDocument> ParseXlsx(const std::string& bytes);
// options may be null.
KnowledgeStatusOr<ParsedDocument> ParsePdf(const std::string& bytes,
                                           const DocumentParseOptions* options);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_DOCUMENT_READERS_H_
