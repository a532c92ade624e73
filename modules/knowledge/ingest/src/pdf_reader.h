// The PDF text reader: scans the raw bytes for stream objects, inflates the
// Flate ones, reads every ToUnicode map into one map for the document and
// takes the shown text out of the content streams in file order. It reads no
// cross-reference table, trailer or page tree.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_READER_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/modules/knowledge/ingest/parser_records.h"

namespace vexa::modules::knowledge {

// One stream object found by the scan.
struct PdfStream {
  std::string dict;  // from its "<<" up to the "stream" keyword, A-Z lower-cased
  std::string data;  // decoded (inflated for Flate), never empty
};

// What a document's Flate streams may still inflate to, in bytes.
struct InflateBudget {
  uint64_t bytes_left = 0;
  bool exceeded = false;
  static InflateBudget ForDocument();
};

// The streams in file order. The one-argument form has a budget of its own;
// when the budget runs out the scan stops and budget.exceeded is set.
std::vector<PdfStream> ScanPdfStreams(std::string_view bytes);
std::vector<PdfStream> ScanPdfStreams(std::string_view bytes, InflateBudget& budget);

// Inflated bytes (zlib, else raw deflate), or empty when the data does not
// inflate to its end.
std::string InflateStream(std::string_view data);
std::string InflateStream(std::string_view data, InflateBudget& budget);

bool IsPdfImageStream(std::string_view dict);
bool IsPdfFontOrMetadataStream(std::string_view dict);
bool IsToUnicodeCMapStream(std::string_view data);
bool IsPdfTextContentStream(std::string_view data);

std::string CollapseWhitespaceRuns(std::string_view text);
std::string RemovePdfNoiseStrings(std::string_view text);

// Adds text recognised in the PDF's images to the document (OCR step); the
// options are never null here.
void RunPdfOcrStep(const std::vector<PdfStream>& streams, const DocumentParseOptions& options,
                   ParsedDocument& document);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_READER_H_
