// The readers the document parser hands whole files to: the Office readers
// (DOCX, XLSX and the zip entry test), the PDF reader and OCR of one image.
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

// Text recognised in one image.
struct ImageOcrText {
  bool ok = false;
  std::string text;   // on success
  std::string error;  // on failure
  std::vector<KrOcrRegion> regions;
};

// True when the OCR program and its models can be found for the options
// (enabled is not looked at).
bool ImageOcrReady(const DocumentParseOptions& options);
// Recognises the image bytes as image 0; extension such as ".png".
ImageOcrText RecognizeImage(const std::string& bytes, const std::string& extension,
                            const DocumentParseOptions& options);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_DOCUMENT_READERS_H_
