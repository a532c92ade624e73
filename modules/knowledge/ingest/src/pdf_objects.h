// Objects of a PDF file found by their "N G obj" headers, also inside object
// streams (/Type /ObjStm), and a small reader of PDF values (numbers, names,
// strings, references, arrays, dictionaries). No cross-reference table is
// read: when an object number occurs twice, the later header wins, as an
// incremental update would have it.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_OBJECTS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_OBJECTS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/pdf_filters.h"

namespace vexa::modules::knowledge {

struct PdfEntry;

struct PdfValue {
  enum class Kind { kNull, kBool, kNumber, kName, kString, kRef, kArray, kDict, kKeyword };
  Kind kind = Kind::kNull;
  double number = 0;
  std::string text;  // name (without "/"), string bytes or keyword
  uint32_t ref = 0;  // object number of a reference
  std::vector<PdfValue> items;
  std::vector<PdfEntry> entries;  // a dictionary's, in order

  PdfValue();
  PdfValue(const PdfValue&);
  PdfValue(PdfValue&&) noexcept;
  PdfValue& operator=(const PdfValue&);
  PdfValue& operator=(PdfValue&&) noexcept;
  ~PdfValue();

  const PdfValue* Get(std::string_view key) const;
  bool IsName(std::string_view name) const { return kind == Kind::kName && text == name; }
};

struct PdfEntry {
  std::string key;
  PdfValue value;
};

inline PdfValue::PdfValue() = default;
inline PdfValue::PdfValue(const PdfValue&) = default;
inline PdfValue::PdfValue(PdfValue&&) noexcept = default;
inline PdfValue& PdfValue::operator=(const PdfValue&) = default;
inline PdfValue& PdfValue::operator=(PdfValue&&) noexcept = default;
inline PdfValue::~PdfValue() = default;

// Reads one value at position (after white space and comments). Nesting
// deeper than a few levels, or more than a bounded number of items, reads as
// null. False at the end of the text.
bool ReadPdfValue(std::string_view text, size_t& position, PdfValue& value);

class PdfObjectIndex {
 public:
  // Finds the object headers of the file; object streams are read the first
  // time an object is not found among them. The budget pays for what they
  // decode to.
  PdfObjectIndex(std::string_view file, InflateBudget& budget);

  // The text of an object after its "obj" keyword (in the file or in a
  // decoded object stream), or empty when unknown.
  std::string_view Body(uint32_t number);
  // The number of the object whose header comes last at or before offset.
  bool ObjectAt(size_t offset, uint32_t& number) const;
  // The object's value with references followed (up to a few hops).
  PdfValue Value(uint32_t number);
  PdfValue Resolve(const PdfValue& value);
  // The decoded data of a stream object; false when it has none or it does
  // not decode.
  bool StreamData(uint32_t number, std::string& data);
  // Numbers of the objects whose text contains what.
  std::vector<uint32_t> ObjectsContaining(std::string_view what);

 private:
  void LoadObjectStreams();

  std::string_view file_;
  InflateBudget& budget_;
  std::unordered_map<uint32_t, std::string_view> bodies_;
  std::vector<std::pair<size_t, uint32_t>> headers_;  // file offset, number
  std::deque<std::string> decoded_;                   // object streams' data
  bool object_streams_loaded_ = false;
};

// Where a stream's data lies in the file and the bounds of its dictionary.
struct PdfStreamSpan {
  size_t dict_begin = 0;
  size_t dict_end = 0;  // the "stream" keyword
  size_t data_begin = 0;
  size_t data_end = 0;
};

// The streams in file order without decoding them. A stream's dictionary is
// the whole one that ends just before its keyword (nested dictionaries
// included); where none ends there, the last "<<" before the keyword.
std::vector<PdfStreamSpan> FindPdfStreams(std::string_view bytes);

// The stream data that starts after the "stream" keyword at keyword, up to
// its "endstream"; false when there is none. A length (the dictionary's
// direct /Length, or -1) that ends at the "endstream" line is taken as it
// is; otherwise one end-of-line before "endstream" is left out.
bool PdfStreamDataAfter(std::string_view bytes, size_t keyword, size_t& begin, size_t& end,
                        int64_t length = -1);
// A dictionary's direct /Length value, or -1 (absent or a reference).
int64_t PdfDirectLength(std::string_view dict);

std::string LowerAsciiCopy(std::string_view text);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_OBJECTS_H_
