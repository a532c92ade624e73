// The stream filters of the PDF reader: a stream's /Filter chain decoded in
// order (ASCIIHexDecode, ASCII85Decode, FlateDecode and LZWDecode with their
// TIFF and PNG predictors, RunLengthDecode), every step within the
// document's budget of decoded bytes.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_FILTERS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_FILTERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::modules::knowledge {

// What a document's streams may still decode to, in bytes, and the most one
// stream may decode to. Running out of either sets exceeded.
struct InflateBudget {
  uint64_t bytes_left = 0;
  uint64_t stream_limit = UINT64_MAX;
  bool exceeded = false;
  bool stream_too_large = false;  // it was the per-stream limit that ran out
  static InflateBudget ForDocument();
  // The budget of a file of this size: the document total of the reader
  // limits, and per stream 16 MiB plus twice the file's size.
  static InflateBudget ForFile(uint64_t file_size);
};

enum class PdfDecodeResult {
  kDecoded,    // out holds the decoded bytes
  kImageData,  // the chain ends in an image codec (DCT, JPX, CCITT, JBIG2):
               // out holds the bytes that codec reads
  kFailed,     // a filter is unknown or its data is broken
  kTooLarge,   // the budget ran out
};

// The filter names of a lower-cased dictionary's /Filter entry, in order,
// abbreviations spelt out ("/fl" gives "flatedecode").
std::vector<std::string> PdfFilterChain(std::string_view dict);

// Decodes raw stream data through the chain its lower-cased dictionary
// names; /DecodeParms predictors apply to Flate and LZW.
PdfDecodeResult DecodePdfStream(std::string_view dict, std::string_view raw, InflateBudget& budget,
                                std::string& out);

// Single filters, exposed for the tests. Each returns false on broken data.
bool DecodeAsciiHex(std::string_view data, std::string& out);
bool DecodeAscii85(std::string_view data, std::string& out);
bool DecodeRunLength(std::string_view data, uint64_t limit, std::string& out);
bool DecodeLzw(std::string_view data, bool early_change, uint64_t limit, std::string& out);
// Undoes a TIFF (2) or PNG (10-15) predictor; 1 or less leaves data as is.
bool UndoPredictor(int64_t predictor, int64_t colors, int64_t bits, int64_t columns,
                   std::string& data);

// Inflated bytes (zlib, else raw deflate), or empty when the data does not
// inflate to its end.
std::string InflateStream(std::string_view data);
std::string InflateStream(std::string_view data, InflateBudget& budget);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_FILTERS_H_
