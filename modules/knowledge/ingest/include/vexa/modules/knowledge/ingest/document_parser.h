// Turns the bytes of one file into text for indexing. The reader is chosen
// from the file name's extension, the caller's MIME type and the leading
// bytes; legacy Office formats are refused with a hint; images go to OCR,
// HTML loses its tags and everything else is taken as text unchanged.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_DOCUMENT_PARSER_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_DOCUMENT_PARSER_H_

#include <string>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/parser_records.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// file_name is only a hint (nothing is opened); mime may be empty; options
// may be null for the defaults. Fails for legacy .doc/.xls/.xlsb files
// (unimplemented) and with the DOCX, XLSX and PDF readers' own errors. The
// image path never fails: OCR trouble shows in the text and parser word.
VEXA_KR_API KnowledgeStatusOr<ParsedDocument> ParseDocumentBytes(
    const std::string& bytes, const std::string& file_name, const std::string& mime,
    const DocumentParseOptions* options);

// Drops tags and the contents of script and style elements, and decodes
// &amp; &lt; &gt; and &nbsp; (one level). White space is kept as it is.
VEXA_KR_API std::string StripHtmlTags(std::string html);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_DOCUMENT_PARSER_H_
