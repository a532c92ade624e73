// Stand-ins for the readers that are not built yet. The Office and PDF
// readers refuse their formats, so such files are never taken as plain
// text; without the OCR bridge the OCR program counts as missing, and
// images get the "not configured" text.
#include "src/document_readers.h"

namespace vexa::modules::knowledge {

namespace {

KnowledgeStatusOr<ParsedDocument> NotAvailable(const char* message) {
  return KnowledgeStatusOr<ParsedDocument>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kUnimplemented, message));
}

}  // namespace

bool ZipHasEntry(const std::string&, const std::string&) { return false; }

KnowledgeStatusOr<ParsedDocument> ParseDocx(const std::string&) {
  return NotAvailable("docx: reader not available");
}

KnowledgeStatusOr<ParsedDocument> ParseXlsx(const std::string&) {
  return NotAvailable("xlsx: reader not available");
}

KnowledgeStatusOr<ParsedDocument> ParsePdf(const std::string&, const DocumentParseOptions*) {
  return NotAvailable("pdf: reader not available");
}

bool ImageOcrReady(const DocumentParseOptions&) { return false; }

ImageOcrText RecognizeImage(const std::string&, const std::string&,
                            const DocumentParseOptions&) {
  ImageOcrText result;
  result.error = "ocr not available";
  return result;
}

}  // namespace vexa::modules::knowledge
