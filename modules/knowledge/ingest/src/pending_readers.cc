// Stand-ins for the OCR bridge, which is not built yet: the OCR program
// counts as missing, images get the "not configured" text and the PDF
// reader's OCR step adds nothing.
#include "src/document_readers.h"
#include "src/pdf_reader.h"

namespace vexa::modules::knowledge {

void RunPdfOcrStep(const std::vector<PdfStream>&, const DocumentParseOptions&, ParsedDocument&) {}

bool ImageOcrReady(const DocumentParseOptions&) { return false; }

ImageOcrText RecognizeImage(const std::string&, const std::string&,
                            const DocumentParseOptions&) {
  ImageOcrText result;
  result.error = "ocr not available";
  return result;
}

}  // namespace vexa::modules::knowledge
