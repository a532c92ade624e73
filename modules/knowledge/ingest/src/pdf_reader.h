// The PDF text reader: finds the stream objects of the raw bytes, decodes
// them one at a time through their filter chains, reads each font's own
// ToUnicode map or simple encoding (and every map into one map for fonts it
// cannot tie to theirs) and takes the shown text out of the content streams
// in file order. It reads no cross-reference table or trailer; objects are
// found by their headers.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_READER_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_READER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/pdf_filters.h"
#include "vexa/modules/knowledge/ingest/parser_records.h"

namespace vexa::modules::knowledge {

// One stream object found by the scan.
struct PdfStream {
  std::string dict;       // its whole dictionary, A-Z lower-cased
  std::string data;       // decoded through its filters (image codecs' data as is), never empty
  std::string palette{};  // an indexed image's RGB colour table, when the reader resolved it
};

// The streams in file order, each decoded. The one-argument form has a
// budget of its own; when the budget runs out the scan stops and
// budget.exceeded is set.
std::vector<PdfStream> ScanPdfStreams(std::string_view bytes);
std::vector<PdfStream> ScanPdfStreams(std::string_view bytes, InflateBudget& budget);

bool IsPdfImageStream(std::string_view dict);
bool IsPdfFontOrMetadataStream(std::string_view dict);
bool IsToUnicodeCMapStream(std::string_view data);
bool IsPdfTextContentStream(std::string_view data);

// Every run of white space becomes one space, or one line feed when the run
// holds a line break; zero bytes are dropped.
std::string CollapseWhitespaceRuns(std::string_view text);
std::string RemovePdfNoiseStrings(std::string_view text);

// The image streams for the OCR step, decoded one at a time: next(i, stream)
// fills the i-th candidate and returns false past the last one.
using PdfImageSource = std::function<bool(size_t index, PdfStream& stream)>;

// Adds text recognised in the PDF's images to the document (OCR step); the
// options are never null here.
void RunPdfOcrStep(const PdfImageSource& images, const DocumentParseOptions& options,
                   ParsedDocument& document);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_READER_H_
