/*
 * Parses PDF values and locates objects and streams by scanning raw bytes. A recursive reader
 * turns text into PdfValue trees and moves a position past what it read. The object index notes
 * headers in its constructor, and its lookups pass views of the file or of decoded object streams
 * to that reader. Object streams are decoded once, on the first missed lookup or the first text
 * search. FindPdfStreams needs no index but shares the length and end-of-data rules with
 * StreamData. The index stores views, so the file's bytes must outlive it.
 */
#include "src/pdf_objects.h"

#include <algorithm>
#include <cstring>

#include "src/pdf_content.h"
#include "src/reader_text.h"

namespace vexa::modules::knowledge {

namespace {

// How many bytes before a "stream" keyword its dictionary may open; this also bounds the backward
// scan done for each keyword.
constexpr size_t kMaxDictDistance = 16384;
constexpr int kMaxValueDepth = 12;
// Caps the entries kept per container and the members read per object stream, at 65536.
constexpr size_t kMaxItems = size_t{1} << 16;
constexpr int kMaxHops = 8;

bool IsDelimiter(char c) {
  return IsPdfWhitespace(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' ||
         c == '(' || c == ')' || c == '{' || c == '}' || c == '%';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c); }

// A comment stops at its line end, which the next round skips as white space. Returns s.size()
// when nothing else follows, so callers must check before indexing.
size_t SkipSpaceAndComments(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (IsPdfWhitespace(s[i])) {
      ++i;
    } else if (s[i] == '%') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else {
      break;
    }
  }
  return i;
}

// A non-negative integer at i, with i moved past it; false when none.
bool ReadUnsigned(std::string_view s, size_t& i, uint64_t& value) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits are still consumed once the value reaches 2^40 but no longer added, so it stays below
    // 10 * 2^40 and cannot overflow. Callers reject the oversized result by their own limits.
    if (value < (uint64_t{1} << 40)) value = value * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadValueAt(std::string_view s, size_t& i, PdfValue& v, int depth);

bool ReadName(std::string_view s, size_t& i, std::string& name) {
  // Steps over the "/", which the caller has already seen. A "/" followed by a delimiter gives an
  // empty name.
  ++i;
  name.clear();
  while (i < s.size() && !IsDelimiter(s[i])) {
    // #xx escapes stand for one byte.
    if (s[i] == '#' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
        HexDigitValue(s[i + 2]) >= 0) {
      // "/A#20B" becomes "A B": 2 * 16 + 0 = 32, a space. A "#" without two hex digits after it is
      // kept as it is.
      name.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 3;
    } else {
      name.push_back(s[i++]);
    }
  }
  return true;
}

bool ReadNumberOrRef(std::string_view s, size_t& i, PdfValue& v) {
  const size_t begin = i;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool digits = false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '.')) {
    digits = true;
    ++i;
  }
  if (!digits) return false;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string token(s.substr(begin, i - begin));
  v.kind = PdfValue::Kind::kNumber;
  v.number = std::strtod(token.c_str(), nullptr);
  // "N G R" is a reference.
  if (token.find_first_of(".+-") == std::string::npos) {
    // Looks ahead with separate positions, so i moves only when the whole reference matches. "12 0
    // R" gives ref 12, while in "[12 0 5]" the "5" is no "R": 12 stays a number and reading
    // resumes at the 0.
    size_t j = SkipSpaceAndComments(s, i);
    uint64_t generation = 0;
    if (j > i && ReadUnsigned(s, j, generation)) {
      const size_t k = SkipSpaceAndComments(s, j);
      if (k > j && k < s.size() && s[k] == 'R' && (k + 1 >= s.size() || IsDelimiter(s[k + 1]))) {
        v.kind = PdfValue::Kind::kRef;
        // Clamped first, because converting a double beyond the range of uint32_t is undefined.
        v.ref = static_cast<uint32_t>(std::min<double>(v.number, UINT32_MAX));
        i = k + 1;
      }
    }
  }
  return true;
}

bool ReadValueAt(std::string_view s, size_t& i, PdfValue& v, int depth) {
  v = PdfValue{};
  i = SkipSpaceAndComments(s, i);
  if (i >= s.size()) return false;
  const char c = s[i];
  // The comma expression sets the kind and then passes v.text as the name to fill.
  if (c == '/') return ReadName(s, i, (v.kind = PdfValue::Kind::kName, v.text));
  if (c == '(' || (c == '<' && !(i + 1 < s.size() && s[i + 1] == '<'))) {
    v.kind = PdfValue::Kind::kString;
    if (!ReadPdfString(s, i, v.text)) {
      // An unterminated string uses up the rest of the text, so enclosing containers also stop
      // here and keep what they have.
      i = s.size();
      return false;
    }
    return true;
  }
  if (c == '<' || c == '[') {
    const bool dict = c == '<';
    i += dict ? 2 : 1;
    v.kind = dict ? PdfValue::Kind::kDict : PdfValue::Kind::kArray;
    while (true) {
      i = SkipSpaceAndComments(s, i);
      // A container cut off by the end of the text still counts as read, with the entries gathered
      // so far.
      if (i >= s.size()) return true;
      if (dict && s[i] == '>') {
        // A single ">" closes a dictionary too. In "<< /A >>" the missing value of A is read as
        // the keyword ">", which leaves only one ">" to end the dictionary.
        i += (i + 1 < s.size() && s[i + 1] == '>') ? size_t{2} : size_t{1};
        return true;
      }
      if (!dict && s[i] == ']') {
        ++i;
        return true;
      }
      std::string key;
      if (dict) {
        if (s[i] != '/') {
          ++i;  // not a key: skip the byte
          continue;
        }
        ReadName(s, i, key);
      }
      PdfValue item;
      if (depth >= kMaxValueDepth) {
        // Too deep: the rest of this container is skipped as null.
        if (!ReadValueAt(s, i, item, depth)) return true;
        item = PdfValue{};
      } else if (!ReadValueAt(s, i, item, depth + 1)) {
        return true;
      }
      const size_t count = dict ? v.entries.size() : v.items.size();
      // Items over the cap are parsed but dropped, so the position still reaches the container's
      // end.
      if (count >= kMaxItems) continue;
      if (dict) {
        v.entries.push_back(PdfEntry{std::move(key), std::move(item)});
      } else {
        v.items.push_back(std::move(item));
      }
    }
  }
  if (c == '+' || c == '-' || c == '.' || IsDigit(c)) {
    if (ReadNumberOrRef(s, i, v)) return true;
    ++i;
    return true;
  }
  if (c == ']' || c == '>' || c == ')' || c == '{' || c == '}') {
    // A stray closing character becomes a one-character keyword; consuming it keeps callers' loops
    // moving.
    ++i;
    v.kind = PdfValue::Kind::kKeyword;
    v.text = std::string(1, c);
    return true;
  }
  // c is no delimiter here, so the word has at least one character and the position moves on.
  const size_t begin = i;
  while (i < s.size() && !IsDelimiter(s[i])) ++i;
  v.text = std::string(s.substr(begin, i - begin));
  if (v.text == "true" || v.text == "false") {
    v.kind = PdfValue::Kind::kBool;
    v.number = v.text == "true" ? 1 : 0;
  } else if (v.text == "null") {
    v.kind = PdfValue::Kind::kNull;
  } else {
    v.kind = PdfValue::Kind::kKeyword;
  }
  return true;
}

// Offset of the "<<" that opens the dictionary whose ">>" ends at end
// (exclusive), or npos.
size_t MatchDictBackward(std::string_view s, size_t end, size_t floor) {
  int depth = 0;
  size_t i = end;
  while (i >= floor + 2) {
    if (s[i - 1] == '>' && s[i - 2] == '>') {
      ++depth;
      i -= 2;
    } else if (s[i - 1] == '<' && s[i - 2] == '<') {
      i -= 2;
      if (--depth == 0) return i;
    } else {
      --i;
    }
  }
  return std::string_view::npos;
}

// Offset of the last "<<" beginning at or before each asked position, found
// by one forward pass over the file however many "stream" keywords it holds.
class DictOpenTracker {
 public:
  explicit DictOpenTracker(std::string_view bytes) : bytes_(bytes) {}

  // Successive calls must pass k in ascending order: scanned_ never moves back, so a smaller k
  // could get an opening that lies after it.
  size_t LastAtOrBefore(size_t k) {
    const size_t n = bytes_.size();
    while (scanned_ <= k && scanned_ < n) {
      const void* hit = std::memchr(bytes_.data() + scanned_, '<', std::min(k + 1, n) - scanned_);
      if (hit == nullptr) {
        scanned_ = std::min(k + 1, n);
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - bytes_.data());
      if (at + 1 < n && bytes_[at + 1] == '<') last_ = at;
      scanned_ = at + 1;
    }
    return last_;
  }

 private:
  std::string_view bytes_;
  size_t scanned_ = 0;
  size_t last_ = std::string_view::npos;
};

}  // namespace

// A linear search: the first of duplicate keys wins, and a value that is no dictionary has no
// entries and gives nullptr. The pointer goes into this value's entries, so it is valid only while
// they stay unchanged.
const PdfValue* PdfValue::Get(std::string_view key) const {
  for (const auto& [name, value] : entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Leaves position just after the value, so StreamData can look there for the "stream" keyword.
bool ReadPdfValue(std::string_view text, size_t& position, PdfValue& value) {
  return ReadValueAt(text, position, value, 0);
}

std::string LowerAsciiCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t PdfDirectLength(std::string_view dict) {
  size_t from = 0;
  while (true) {
    const size_t at = dict.find("/Length", from);
    if (at == std::string_view::npos) return -1;
    from = at + 7;
    if (from >= dict.size() || !IsPdfWhitespace(dict[from])) continue;  // /Length1 and the like
    size_t i = SkipSpaceAndComments(dict, from);
    uint64_t length = 0;
    // "/Length 12 /Filter" gives 12, "/Length 12 0 R" gives -1, and so does a value that does not
    // start with a digit.
    if (!ReadUnsigned(dict, i, length)) return -1;
    // "N G R" is a reference, not the length itself.
    size_t j = SkipSpaceAndComments(dict, i);
    uint64_t generation = 0;
    if (j > i && ReadUnsigned(dict, j, generation)) {
      j = SkipSpaceAndComments(dict, j);
      if (j < dict.size() && dict[j] == 'R') return -1;
    }
    return length > (uint64_t{1} << 40) ? -1 : static_cast<int64_t>(length);
  }
}

bool PdfStreamDataAfter(std::string_view bytes, size_t keyword, size_t& begin, size_t& end,
                        int64_t length) {
  const size_t n = bytes.size();
  size_t p = keyword + 6;
  if (p < n && bytes[p] == '\r') ++p;
  if (p < n && bytes[p] == '\n') ++p;
  const size_t e = bytes.find("endstream", p);
  if (e == std::string_view::npos) return false;
  begin = p;
  // A /Length that ends where the "endstream" line begins is exact: binary
  // data may itself end in a carriage return or line feed.
  if (length >= 0 && static_cast<uint64_t>(length) <= e - p) {
    // With a length of 10, data ending in a carriage return and then a line feed before
    // "endstream", the trimming below would cut both and leave 9 bytes; the length keeps all 10. A
    // length that stops short of other data fails this test and is ignored.
    size_t after = p + static_cast<size_t>(length);
    while (after < e && IsPdfWhitespace(bytes[after])) ++after;
    if (after == e) {
      end = p + static_cast<size_t>(length);
      return true;
    }
  }
  size_t last = e;
  if (last > p && bytes[last - 1] == '\n') --last;
  if (last > p && bytes[last - 1] == '\r') --last;
  end = last;
  return true;
}

std::vector<PdfStreamSpan> FindPdfStreams(std::string_view bytes) {
  std::vector<PdfStreamSpan> spans;
  DictOpenTracker opens(bytes);
  const size_t n = bytes.size();
  size_t p = 0;
  while (p < n) {
    const size_t k = bytes.find("stream", p);
    if (k == std::string_view::npos) break;
    p = k + 6;
    // Passes over the "stream" inside "endstream" and other words that end in it.
    if (k > 0 && IsAsciiAlnum(bytes[k - 1])) continue;
    const size_t floor = k > kMaxDictDistance ? k - kMaxDictDistance : 0;
    size_t close = k;
    while (close > floor && IsPdfWhitespace(bytes[close - 1])) --close;
    size_t open = std::string_view::npos;
    if (close >= floor + 2 && bytes[close - 1] == '>' && bytes[close - 2] == '>') {
      open = MatchDictBackward(bytes, close, floor);
    }
    if (open == std::string_view::npos) {
      // No complete dictionary ends at the keyword, so the nearest "<<" before it is used if close
      // enough. The keyword offsets k only grow, as the tracker needs.
      open = opens.LastAtOrBefore(k);
      if (open == std::string_view::npos || k - open > kMaxDictDistance) continue;
    }
    PdfStreamSpan span;
    span.dict_begin = open;
    span.dict_end = k;
    size_t e = 0;
    const int64_t length = PdfDirectLength(bytes.substr(open, k - open));
    // Without an "endstream" after this keyword there is none after later ones either, so the scan
    // ends.
    if (!PdfStreamDataAfter(bytes, k, span.data_begin, span.data_end, length)) break;
    e = bytes.find("endstream", span.data_begin);
    // Resumes after "endstream", so the word "stream" inside the data is not taken for a new
    // stream.
    p = e + 9;
    if (span.data_end == span.data_begin) continue;
    spans.push_back(span);
  }
  return spans;
}

PdfObjectIndex::PdfObjectIndex(std::string_view file, InflateBudget& budget)
    : file_(file), budget_(budget) {
  size_t from = 0;
  while (true) {
    const size_t at = file.find("obj", from);
    if (at == std::string_view::npos) break;
    from = at + 3;
    if (at + 3 < file.size() && !IsDelimiter(file[at + 3])) continue;
    // Back over "N G " before the keyword.
    size_t i = at;
    // Requiring white space before the keyword rules out "endobj". The scan then goes backward
    // over the generation and the object number, so for "12 0 obj" i ends at the "1".
    if (i == 0 || !IsPdfWhitespace(file[i - 1])) continue;
    while (i > 0 && IsPdfWhitespace(file[i - 1])) --i;
    size_t digits_end = i;
    while (i > 0 && IsDigit(file[i - 1])) --i;
    if (i == digits_end || i == 0 || !IsPdfWhitespace(file[i - 1])) continue;
    while (i > 0 && IsPdfWhitespace(file[i - 1])) --i;
    digits_end = i;
    while (i > 0 && IsDigit(file[i - 1])) --i;
    if (i == digits_end || (i > 0 && !IsDelimiter(file[i - 1]))) continue;
    size_t j = i;
    uint64_t number = 0;
    ReadUnsigned(file, j, number);
    if (number > UINT32_MAX) continue;
    // Headers are found in file order, so headers_ is sorted by offset, which ObjectAt's binary
    // search relies on.
    headers_.emplace_back(i, static_cast<uint32_t>(number));
  }
  for (size_t h = 0; h < headers_.size(); ++h) {
    // Only digits and white space lie between a header's offset and its own "obj", so this search
    // finds that keyword.
    const size_t body = file.find("obj", headers_[h].first) + 3;
    const size_t end = h + 1 < headers_.size() ? headers_[h + 1].first : file.size();
    // A body runs to the next header or the end of the file, stream data and "endobj" included.
    // Assignment replaces an earlier body of the same number.
    bodies_[headers_[h].second] = file.substr(body, end > body ? end - body : 0);
  }
}

std::string_view PdfObjectIndex::Body(uint32_t number) {
  auto found = bodies_.find(number);
  if (found != bodies_.end()) return found->second;
  if (object_streams_loaded_) return {};
  LoadObjectStreams();
  found = bodies_.find(number);
  return found == bodies_.end() ? std::string_view{} : found->second;
}

bool PdfObjectIndex::ObjectAt(size_t offset, uint32_t& number) const {
  auto it =
      std::upper_bound(headers_.begin(), headers_.end(), offset,
                       [](size_t o, const std::pair<size_t, uint32_t>& h) { return o < h.first; });
  // With headers at 10 and 200, offset 150 belongs to the object at 10; an offset before the first
  // header belongs to none.
  if (it == headers_.begin()) return false;
  number = std::prev(it)->second;
  return true;
}

// Reads one value and does not follow it if it is itself a reference; Resolve does that. An
// unknown number has an empty body and gives null.
PdfValue PdfObjectIndex::Value(uint32_t number) {
  PdfValue value;
  const std::string_view body = Body(number);
  size_t i = 0;
  ReadPdfValue(body, i, value);
  return value;
}

PdfValue PdfObjectIndex::Resolve(const PdfValue& value) {
  PdfValue current = value;
  for (int hop = 0; hop < kMaxHops && current.kind == PdfValue::Kind::kRef; ++hop) {
    current = Value(current.ref);
  }
  // A cycle or a chain longer than kMaxHops ends as null, so callers never get a reference back.
  // References nested inside the result stay unresolved.
  if (current.kind == PdfValue::Kind::kRef) return PdfValue{};
  return current;
}

bool PdfObjectIndex::StreamData(uint32_t number, std::string& data) {
  data.clear();
  const std::string_view body = Body(number);
  // Bodies from decoded object streams point outside file_, so the offset computed below would
  // have no meaning for them.
  if (body.empty() || body.data() < file_.data() || body.data() >= file_.data() + file_.size()) {
    return false;
  }
  size_t i = 0;
  PdfValue dict;
  if (!ReadPdfValue(body, i, dict) || dict.kind != PdfValue::Kind::kDict) return false;
  const size_t keyword = SkipSpaceAndComments(body, i);
  if (body.compare(keyword, 6, "stream") != 0) return false;
  const auto base = static_cast<size_t>(body.data() - file_.data());
  size_t begin = 0;
  size_t end = 0;
  // The data is sought in the whole file, not in body: bytes in it that look like an object header
  // would have cut body short.
  if (!PdfStreamDataAfter(file_, base + keyword, begin, end, PdfDirectLength(body.substr(0, i))) ||
      end <= begin) {
    return false;
  }
  const std::string lower = LowerAsciiCopy(body.substr(0, i));
  return DecodePdfStream(lower, file_.substr(begin, end - begin), budget_, data) ==
         PdfDecodeResult::kDecoded;
}

std::vector<uint32_t> PdfObjectIndex::ObjectsContaining(std::string_view what) {
  if (!object_streams_loaded_) LoadObjectStreams();
  std::vector<uint32_t> numbers;
  for (const auto& [number, body] : bodies_) {
    // Only the object's own text before any stream data is searched.
    const size_t stream = body.find("stream");
    const std::string_view head = body.substr(0, stream);
    if (head.find(what) != std::string_view::npos) numbers.push_back(number);
  }
  // The map has no fixed order; sorting makes the result, and the order in which object streams
  // load, repeatable.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void PdfObjectIndex::LoadObjectStreams() {
  // Set before any work, because ObjectsContaining and Body below would otherwise call this method
  // again without end.
  object_streams_loaded_ = true;
  for (uint32_t number : ObjectsContaining("/ObjStm")) {
    const PdfValue dict = Value(number);
    const PdfValue* count = dict.Get("N");
    const PdfValue* first = dict.Get("First");
    if (count == nullptr || first == nullptr || count->number < 1 || first->number < 0) continue;
    std::string data;
    if (!StreamData(number, data)) continue;
    decoded_.push_back(std::move(data));
    // The views stored in bodies_ point into this string. A deque leaves its elements in place
    // when it grows at the end; a vector could move them and break the views.
    const std::string_view text = decoded_.back();
    const auto start = static_cast<size_t>(first->number);
    if (start > text.size()) continue;
    std::vector<std::pair<uint32_t, size_t>> members;
    size_t i = 0;
    for (double k = 0; k < count->number && members.size() < kMaxItems; ++k) {
      uint64_t object = 0;
      uint64_t offset = 0;
      i = SkipSpaceAndComments(text, i);
      if (!ReadUnsigned(text, i, object)) break;
      i = SkipSpaceAndComments(text, i);
      if (!ReadUnsigned(text, i, offset)) break;
      if (object > UINT32_MAX || start + offset > text.size()) break;
      // Offsets count from /First: with First 10 and the pairs "5 0 7 12", object 5 starts at 10
      // and object 7 at 22.
      members.emplace_back(static_cast<uint32_t>(object), start + static_cast<size_t>(offset));
    }
    for (size_t m = 0; m < members.size(); ++m) {
      const size_t begin = members[m].second;
      size_t end = text.size();
      // A member ends where the next one begins; if the next offset lies before this one, it runs
      // to the end of the data.
      if (m + 1 < members.size() && members[m + 1].second >= begin) end = members[m + 1].second;
      // emplace keeps an existing entry, so an object found by its header in the file is not
      // replaced by one from an object stream.
      bodies_.emplace(members[m].first, text.substr(begin, end - begin));
    }
  }
}

}  // namespace vexa::modules::knowledge
