// Text of PDF content streams and the ToUnicode maps that say which Unicode
// text a font's codes stand for. Both are tolerant byte scanners: they build
// no syntax tree and skip what they cannot read.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_CONTENT_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_CONTENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexa::modules::knowledge {

// One map per document, filled from all of its ToUnicode maps: a code's
// UTF-8 text. Entries are added or replaced, never removed; empty texts are
// never stored.
using ToUnicodeMap = std::unordered_map<uint32_t, std::string>;

// What a document's ToUnicode maps may still add: new entries beyond
// max_entries and bfrange codes beyond range_codes_left are ignored.
struct ToUnicodeBudget {
  uint64_t max_entries = 0;
  uint64_t range_codes_left = 0;
  // The budget of one document under the current reader limits.
  static ToUnicodeBudget ForDocument();
};

// Adds the bfchar and bfrange entries of one ToUnicode map. Never fails. The
// two-argument form gives the map a budget of its own; a document passes
// one budget to all of its maps.
void ParseToUnicodeCMap(std::string_view data, ToUnicodeMap& map);
void ParseToUnicodeCMap(std::string_view data, ToUnicodeMap& map, ToUnicodeBudget& budget);

class PdfFontLookup;

// Appends the text that one content stream shows with Tj, TJ, ' and ",
// reading each string in the font its Tf names (fonts may be null: then
// every string goes through map). A gap wider than a fraction of the text
// size becomes a space, a move to another baseline a line feed; the text
// ends with a line feed.
void ExtractPdfContentText(std::string_view content, const ToUnicodeMap& map, std::string& out);
void ExtractPdfContentText(std::string_view content, const ToUnicodeMap& map, PdfFontLookup* fonts,
                           std::string& out);

// Building blocks, exposed for the tests.
std::string HexToBytes(std::string_view text);
std::string CMapHexToUtf8(std::string_view text);
std::string DecodeUtf16Be(std::string_view bytes, size_t start);
void AppendUtf8CodePoint(std::string& out, uint32_t code_point);
// Reads a literal or hex string at position (after white space); on success
// sets bytes and moves position past the string.
bool ReadPdfString(std::string_view content, size_t& position, std::string& bytes);
std::string UnescapePdfLiteral(std::string_view raw);
std::string DecodePdfString(std::string_view bytes, const ToUnicodeMap& map);
std::string MapPdfCodes(std::string_view bytes, const ToUnicodeMap& map);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_CONTENT_H_
