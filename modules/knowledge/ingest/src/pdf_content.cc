/*
 * Turns the bytes of a PDF content stream into plain text and builds the code-to-text maps this
 * needs. The CMap half scans bfchar and bfrange sections into a map, while a budget bounds the
 * map's size and the range codes expanded. The walker half reads tokens from left to right,
 * collects operands until an operator uses them, and tracks matrices to know where each shown
 * string starts and ends. Each string is decoded through the current font or the map, and the gap
 * since the previous string decides between nothing, a space and a new line. Text is appended to
 * the caller's string, so its existing end affects the spacing of what follows.
 */
#include "src/pdf_content.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/pdf_fonts.h"
#include "src/reader_limits.h"
#include "src/reader_text.h"

namespace vexa::modules::knowledge {

namespace {

// Caps what one bfrange entry can expand to: a range from 0 to FFFFFFFF stops after code FFFF.
constexpr uint64_t kMaxRangeCodesPerEntry = 65536;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that are not hex digits are skipped, so white space inside the brackets does no harm.
// Empty text gives 0, and beyond eight digits only the last eight count.
uint32_t HexCode(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit >= 0) value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsPdfWhitespace(s[i])) ++i;
  return i;
}

// The test of i against the size comes first because the subtraction after it is unsigned and
// would wrap.
bool StartsAt(std::string_view s, size_t i, std::string_view what) {
  return i <= s.size() && s.size() - i >= what.size() && s.compare(i, what.size(), what) == 0;
}

// A code that is already mapped is replaced even when the map is full; only new codes are refused
// at the limit. Empty text is ignored, so it cannot erase an earlier mapping.
void Store(ToUnicodeMap& map, const ToUnicodeBudget& budget, uint32_t code, std::string text) {
  if (text.empty()) return;
  auto found = map.find(code);
  if (found != map.end()) {
    found->second = std::move(text);
    return;
  }
  if (map.size() >= budget.max_entries) return;
  map.emplace(code, std::move(text));
}

// The bodies between each begin and end keyword, in order.
template <typename Visit>
void ForEachSection(std::string_view data, std::string_view begin, std::string_view end,
                    Visit visit) {
  size_t from = 0;
  while (true) {
    const size_t open = data.find(begin, from);
    if (open == std::string_view::npos) return;
    const size_t body = open + begin.size();
    const size_t close = data.find(end, body);
    // A section without its end keyword is not visited, and the scan stops there.
    if (close == std::string_view::npos) return;
    visit(data.substr(body, close - body));
    from = close + end.size();
  }
}

// Reads "<" hex ">" at i (after white space); sets the hex text between the
// brackets and the position after ">". False when either bracket is missing.
bool ReadBracketed(std::string_view body, size_t& i, size_t& open, size_t& close) {
  i = SkipSpace(body, i);
  if (i >= body.size() || body[i] != '<') return false;
  const size_t end = body.find('>', i + 1);
  if (end == std::string_view::npos) return false;
  open = i;
  close = end;
  i = end + 1;
  return true;
}

// Entries are pairs of source code and destination. The first token that is not bracketed, or a
// pair cut short, ends the section and keeps what was stored before it.
void ParseBfChar(std::string_view body, ToUnicodeMap& map, const ToUnicodeBudget& budget) {
  size_t i = 0;
  size_t open = 0;
  size_t close = 0;
  while (true) {
    if (!ReadBracketed(body, i, open, close)) return;
    const uint32_t code = HexCode(body.substr(open + 1, close - open - 1));
    if (!ReadBracketed(body, i, open, close)) return;
    // The code is read from between the brackets, but the destination is passed with them because
    // CMapHexToUtf8 requires the leading bracket.
    Store(map, budget, code, CMapHexToUtf8(body.substr(open, close - open + 1)));
  }
}

// An entry is a low code, a high code, and then either an array with one destination per code or a
// single destination that counts upward. The budget is taken by reference, so expanded codes stay
// spent for later sections.
void ParseBfRange(std::string_view body, ToUnicodeMap& map, ToUnicodeBudget& budget) {
  size_t i = 0;
  size_t open = 0;
  size_t close = 0;
  while (true) {
    if (!ReadBracketed(body, i, open, close)) return;
    const uint32_t lo = HexCode(body.substr(open + 1, close - open - 1));
    if (!ReadBracketed(body, i, open, close)) return;
    const uint32_t hi = HexCode(body.substr(open + 1, close - open - 1));
    i = SkipSpace(body, i);
    if (i >= body.size()) return;
    if (body[i] == '[') {
      ++i;
      // The counter is 64 bits wide so that the loop can end when hi is FFFFFFFF. Each round also
      // consumes one bracketed item, so the length of the body bounds it whatever the range
      // claims.
      for (uint64_t code = lo; code <= hi; ++code) {
        i = SkipSpace(body, i);
        if (i >= body.size()) return;
        if (body[i] != '<') break;
        const size_t end = body.find('>', i + 1);
        if (end == std::string_view::npos) break;
        Store(map, budget, static_cast<uint32_t>(code), CMapHexToUtf8(body.substr(i, end - i + 1)));
        i = end + 1;
      }
      // Items beyond the range are passed over here, so the next entry starts after the array.
      const size_t bracket = body.find(']', i);
      if (bracket == std::string_view::npos) return;
      i = bracket + 1;
    } else if (body[i] == '<') {
      const size_t end = body.find('>', i + 1);
      if (end == std::string_view::npos) return;
      const std::string dest = HexToBytes(body.substr(i + 1, end - i - 1));
      i = end + 1;
      // The last two bytes form the base. With <20> <22> <0041> the base is 0x41, so 0x20 maps to
      // A, 0x21 to B and 0x22 to C.
      uint32_t base = 0;
      if (dest.size() == 1) {
        base = static_cast<unsigned char>(dest[0]);
      } else if (dest.size() >= 2) {
        base = (uint32_t{static_cast<unsigned char>(dest[dest.size() - 2])} << 8) |
               static_cast<unsigned char>(dest[dest.size() - 1]);
      }
      // The destination has already been consumed, so a reversed range adds nothing and the next
      // entry is still read in step.
      if (lo > hi) continue;
      // The sum is done in 64 bits because lo plus the cap could wrap in 32 when lo is near the
      // top.
      const uint64_t last = std::min<uint64_t>(hi, uint64_t{lo} + kMaxRangeCodesPerEntry - 1);
      for (uint64_t code = lo; code <= last && budget.range_codes_left > 0; ++code) {
        --budget.range_codes_left;
        std::string text;
        AppendUtf8CodePoint(text, static_cast<uint32_t>(base + (code - lo)));
        Store(map, budget, static_cast<uint32_t>(code), std::move(text));
      }
    } else {
      return;
    }
  }
}

// Finds the next '>' at or after a position, remembering the last answer so
// that a long run of hex-string openers without a closer costs one search.
class CloserCache {
 public:
  explicit CloserCache(std::string_view content) : content_(content) {}

  size_t NextCloser(size_t from) {
    // An answer holds for every position from the one asked to the one found. If a search from 10
    // found 50, then 10 to 50 reuse it and 51 searches again. A search that found nothing answers
    // all later positions too.
    if (!valid_ || from < asked_from_ || (found_ != std::string_view::npos && from > found_)) {
      asked_from_ = from;
      found_ = content_.find('>', from);
      valid_ = true;
    }
    return found_;
  }

 private:
  std::string_view content_;
  bool valid_ = false;
  size_t asked_from_ = 0;
  size_t found_ = std::string_view::npos;
};

// Reads a literal or hex string at the position, after white space. On success the position is
// just past the string; on failure neither the position nor the bytes are changed. A literal that
// never closes runs to the end of the content and still succeeds.
bool ReadString(std::string_view content, size_t& position, std::string& bytes,
                CloserCache& closers) {
  const size_t n = content.size();
  size_t p = SkipSpace(content, position);
  if (p >= n) return false;
  if (content[p] == '(') {
    std::string raw;
    int depth = 1;
    size_t i = p + 1;
    while (i < n && depth > 0) {
      const char c = content[i];
      // An escape is copied as a pair so that an escaped parenthesis does not change the depth.
      // UnescapePdfLiteral decodes it once the whole string is known.
      if (c == '\\' && i + 1 < n) {
        raw.append(content.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
        if (depth == 0) {
          ++i;
          break;
        }
      }
      raw.push_back(c);
      ++i;
    }
    bytes = UnescapePdfLiteral(raw);
    position = i;
    return true;
  }
  if (content[p] == '<') {
    // Two opening brackets start a dictionary, not a hex string.
    if (p + 1 >= n || content[p + 1] == '<') return false;
    const size_t close = closers.NextCloser(p + 1);
    if (close == std::string_view::npos) return false;
    bytes = HexToBytes(content.substr(p + 1, close - p - 1));
    position = close + 1;
    return true;
  }
  return false;
}

}  // namespace

// The entry limit is compared with the size of whichever map is being filled, while the range
// allowance runs down across all maps parsed with the same budget.
ToUnicodeBudget ToUnicodeBudget::ForDocument() {
  const ReaderLimits limits = CurrentReaderLimits();
  ToUnicodeBudget budget;
  budget.max_entries = limits.tounicode_entries;
  budget.range_codes_left = limits.tounicode_range_codes;
  return budget;
}

std::string HexToBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2 + 1);
  int high = -1;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>((high << 4) | digit));
      high = -1;
    }
  }
  // An odd final digit is taken as the high half of a byte, so 414 gives 0x41 and 0x40.
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  return out;
}

// Code point 0 and values above 0x10FFFF add nothing. As an example of the three-byte form, 0x20AC
// becomes E2 82 AC.
void AppendUtf8CodePoint(std::string& out, uint32_t c) {
  if (c == 0 || c > 0x10FFFF) return;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decoding begins at start, which lets a caller step over a byte order mark. A single byte left at
// the end is ignored.
std::string DecodeUtf16Be(std::string_view bytes, size_t start) {
  std::string out;
  auto unit = [&bytes](size_t at) {
    return static_cast<uint32_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                 static_cast<unsigned char>(bytes[at + 1]));
  };
  size_t i = start;
  while (i < bytes.size() && bytes.size() - i >= 2) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i < bytes.size() && bytes.size() - i >= 2) {
      const uint32_t second = unit(i);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (second - 0xDC00);
        i += 2;
      }
    }
    AppendUtf8CodePoint(out, u);  // drops code point 0
  }
  return out;
}

// One byte is taken as a code point itself; two or more are read as UTF-16BE. So <41> gives A and
// <00660069> gives fi. Text without the leading bracket gives an empty string.
std::string CMapHexToUtf8(std::string_view text) {
  if (text.empty() || text[0] != '<') return "";
  const size_t close = text.find('>', 1);
  const std::string bytes = HexToBytes(
      text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  if (bytes.empty()) return "";
  if (bytes.size() == 1) {
    std::string out;
    AppendUtf8CodePoint(out, static_cast<unsigned char>(bytes[0]));
    return out;
  }
  return DecodeUtf16Be(bytes, 0);
}

void ParseToUnicodeCMap(std::string_view data, ToUnicodeMap& map) {
  ToUnicodeBudget budget = ToUnicodeBudget::ForDocument();
  ParseToUnicodeCMap(data, map, budget);
}

// All bfchar sections are read before any bfrange section, so a range wins over a single mapping
// for the same code wherever the two stand in the data.
void ParseToUnicodeCMap(std::string_view data, ToUnicodeMap& map, ToUnicodeBudget& budget) {
  ForEachSection(data, "beginbfchar", "endbfchar",
                 [&](std::string_view body) { ParseBfChar(body, map, budget); });
  ForEachSection(data, "beginbfrange", "endbfrange",
                 [&](std::string_view body) { ParseBfRange(body, map, budget); });
}

// The cache lives for this call only. TextWalker keeps one for its whole run instead, because it
// asks for closers repeatedly.
bool ReadPdfString(std::string_view content, size_t& position, std::string& bytes) {
  CloserCache closers(content);
  return ReadString(content, position, bytes, closers);
}

std::string UnescapePdfLiteral(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const size_t n = raw.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = raw[i];
    // A backslash that is the last byte has nothing to escape and is kept.
    if (c != '\\' || i + 1 >= n) {
      out.push_back(c);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
      case 'f':
        break;
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          // Takes at most two more octal digits, so \101 is 65, the letter A, and a digit after
          // that is ordinary text. A value above 255 keeps its low eight bits.
          for (int more = 0; more < 2 && i + 1 < n && raw[i + 1] >= '0' && raw[i + 1] <= '7';
               ++more) {
            value = value * 8 + static_cast<unsigned>(raw[++i] - '0');
          }
          out.push_back(static_cast<char>(value & 0xFF));
        } else {
          // Any other escaped character stands for itself, which is how escaped parentheses and
          // backslashes come out.
          out.push_back(e);
        }
    }
  }
  return out;
}

// Codes have no marked length, so a two-byte match is tried before a one-byte match at each
// position. An unmapped byte is kept if it is printable ASCII, becomes a space if it is a tab or
// line break, and is dropped otherwise.
std::string MapPdfCodes(std::string_view bytes, const ToUnicodeMap& map) {
  std::string out;
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint32_t first = static_cast<unsigned char>(bytes[i]);
    if (i + 1 < n) {
      const uint32_t pair = (first << 8) | static_cast<unsigned char>(bytes[i + 1]);
      auto found = map.find(pair);
      if (found != map.end()) {
        out += found->second;
        i += 2;
        continue;
      }
    }
    auto found = map.find(first);
    if (found != map.end()) {
      out += found->second;
    } else if (first >= 0x20 && first <= 0x7E) {
      out.push_back(static_cast<char>(first));
    } else if (first == '\t' || first == '\n' || first == '\r') {
      out.push_back(' ');
    }
    ++i;
  }
  return out;
}

// The order matters: a byte order mark overrides the map, and the guess from the bytes themselves
// is made only when the map is empty.
std::string DecodePdfString(std::string_view bytes, const ToUnicodeMap& map) {
  if (bytes.empty()) return "";
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return DecodeUtf16Be(bytes, 2);
  }
  if (!map.empty()) return MapPdfCodes(bytes, map);
  const size_t high = static_cast<size_t>(std::count_if(
      bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  // When at least a third of the bytes are 0x80 or above, the string is not taken as plain text.
  // Two such bytes in six qualify and the string is read as UTF-16BE; one in six does not. An odd
  // length or fewer than four bytes gives nothing.
  if (high > 0 && high * 3 >= bytes.size()) {
    if (bytes.size() >= 4 && bytes.size() % 2 == 0) return DecodeUtf16Be(bytes, 0);
    return "";
  }
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\t' && c != '\n' && c != '\r') continue;
    out.push_back(c);
  }
  return out;
}

namespace {

// A TJ offset or text move that opens a gap wider than this fraction of the
// text size becomes a space. Interword spaces are a quarter to a third of
// the size (TeX writes about -333 thousandths), kerning stays near a tenth.
constexpr double kWordGap = 0.15;
// A baseline that moves by more than this fraction of the size starts a new
// line; sub- and superscripts move less.
constexpr double kLineShift = 0.5;
// In thousandths of the text size, so a glyph without a font counts as half the size wide.
constexpr double kUnknownWidth = 500;
// More than any operator here reads; the longest operand lists, for Tm and cm, have six.
constexpr size_t kMaxOperands = 16;
constexpr size_t kMaxSavedStates = 64;

bool IsContentDelimiter(char c) {
  return IsPdfWhitespace(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' ||
         c == '(' || c == ')' || c == '{' || c == '}' || c == '%';
}

// Defaults to the identity. A point maps to x' = a*x + c*y + e and y' = b*x + d*y + f.
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m applied first, then n.
Matrix Multiply(const Matrix& m, const Matrix& n) {
  return Matrix{m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
                m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

// Used as the first factor of Multiply, the shift is made in the second matrix's own units and
// direction, so it scales and turns with the text.
Matrix Translate(double x, double y) { return Matrix{1, 0, 0, 1, x, y}; }

// Kind decides which field holds the value: number, text for a name without its slash or for a
// string's decoded bytes, or items for an array.
struct Operand {
  enum class Kind { kNumber, kName, kString, kArray };
  Kind kind = Kind::kNumber;
  double number = 0;
  std::string text;
  std::vector<Operand> items;  // strings and numbers of a TJ array
};

// Walks one content stream once. Run splits it into tokens, Push queues operands, Operator updates
// the state, and Show places and decodes text. The content, map, fonts and output are borrowed and
// must outlive the walker.
class TextWalker {
 public:
  TextWalker(std::string_view content, const ToUnicodeMap& map, PdfFontLookup* fonts,
             std::string& out)
      : content_(content), map_(map), fonts_(fonts), out_(out), closers_(content) {}

  void Run() {
    const size_t n = content_.size();
    size_t p = 0;
    while (p < n) {
      // Every branch below moves p forward, also on malformed input, and that is what ends the
      // loop.
      const char c = content_[p];
      if (IsPdfWhitespace(c)) {
        ++p;
      } else if (c == '%') {
        while (p < n && content_[p] != '\n' && content_[p] != '\r') ++p;
      } else if (StartsAt(content_, p, "<<")) {
        p = SkipDictionary(p);
      } else if (c == '[') {
        p = ReadArray(p);
      } else if (c == '(' || c == '<') {
        size_t r = p;
        std::string bytes;
        if (!ReadString(content_, r, bytes, closers_)) {
          // An opening bracket that starts no readable string is stepped over alone, so the bytes
          // after it are still read as tokens.
          ++p;
          continue;
        }
        Push(Operand{Operand::Kind::kString, 0, std::move(bytes), {}});
        p = r;
      } else if (c == '/') {
        const size_t begin = ++p;
        while (p < n && !IsContentDelimiter(content_[p])) ++p;
        Push(Operand{Operand::Kind::kName, 0, std::string(content_.substr(begin, p - begin)), {}});
      } else if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        const size_t begin = p++;
        while (p < n && !IsContentDelimiter(content_[p])) ++p;
        Push(Operand{
            Operand::Kind::kNumber, ParseNumber(content_.substr(begin, p - begin)), {}, {}});
      } else if (c == '\'' || c == '"') {
        ++p;
        // The two quote operators need no delimiter around them, which is also why the keyword
        // scan below stops at a quote.
        Operator(std::string_view(&content_[p - 1], 1));
      } else if (IsContentDelimiter(c)) {
        ++p;
      } else {
        const size_t begin = p;
        while (p < n && !IsContentDelimiter(content_[p]) && content_[p] != '\'' &&
               content_[p] != '"') {
          ++p;
        }
        const std::string_view keyword = content_.substr(begin, p - begin);
        if (keyword == "BI") {
          // Image data is arbitrary bytes that could look like operators, so it is jumped over and
          // not tokenized.
          p = SkipInlineImage(p);
          operands_.clear();
        } else {
          Operator(keyword);
        }
      }
    }
    NewLine();
  }

 private:
  static double ParseNumber(std::string_view token) {
    // The copy gives strtod the terminating zero that a view lacks. A token with no leading
    // number, such as a lone minus sign, yields 0, and so does a value that is not finite.
    const std::string text(token);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return std::isfinite(value) ? value : 0;
  }

  void Push(Operand operand) {
    // Operators read their operands from the end, so the oldest one is the one to give up.
    if (operands_.size() >= kMaxOperands) operands_.erase(operands_.begin());
    operands_.push_back(std::move(operand));
  }

  // Counts back from the last operand: for "10 20 Td", Number(0) is 20 and Number(1) is 10. A
  // missing operand or one of another kind reads as 0.
  double Number(size_t from_end) const {
    if (operands_.size() <= from_end) return 0;
    const Operand& o = operands_[operands_.size() - 1 - from_end];
    return o.kind == Operand::Kind::kNumber ? o.number : 0;
  }

  size_t SkipDictionary(size_t p) const {
    const size_t n = content_.size();
    int depth = 1;
    p += 2;
    while (p + 1 < n && depth > 0) {
      if (content_[p] == '<' && content_[p + 1] == '<') {
        ++depth;
        p += 2;
      } else if (content_[p] == '>' && content_[p + 1] == '>') {
        --depth;
        p += 2;
      } else {
        ++p;
      }
    }
    // A dictionary that never closes swallows the rest of the content.
    return depth > 0 ? n : p;
  }

  // Reads an array's strings and numbers into one operand.
  size_t ReadArray(size_t p) {
    const size_t n = content_.size();
    Operand array{Operand::Kind::kArray, 0, {}, {}};
    size_t q = p + 1;
    int depth = 1;
    std::string bytes;
    while (q < n && depth > 0) {
      const char d = content_[q];
      if (d == '(' || (d == '<' && !(q + 1 < n && content_[q + 1] == '<'))) {
        // An unreadable string ends the array early; the items gathered so far are still pushed,
        // and Run resumes at that bracket.
        if (!ReadString(content_, q, bytes, closers_)) break;
        // Only the outermost level is kept; nested arrays and dictionaries are walked just to find
        // the matching end.
        if (depth == 1) array.items.push_back(Operand{Operand::Kind::kString, 0, bytes, {}});
      } else if (d == '<') {
        ++depth;
        q += 2;
      } else if (d == '[') {
        ++depth;
        ++q;
      } else if (d == ']' || d == '>') {
        if (d == '>' && q + 1 < n && content_[q + 1] == '>') ++q;
        --depth;
        ++q;
      } else if (d == '+' || d == '-' || d == '.' || (d >= '0' && d <= '9')) {
        const size_t begin = q++;
        while (q < n && !IsContentDelimiter(content_[q])) ++q;
        if (depth == 1) {
          array.items.push_back(Operand{
              Operand::Kind::kNumber, ParseNumber(content_.substr(begin, q - begin)), {}, {}});
        }
      } else {
        ++q;
      }
    }
    Push(std::move(array));
    return q;
  }

  // After "BI": past the image data's "EI".
  size_t SkipInlineImage(size_t p) const {
    const size_t n = content_.size();
    size_t id = p;
    while (true) {
      id = content_.find("ID", id);
      if (id == std::string_view::npos) return n;
      if (id > 0 && IsPdfWhitespace(content_[id - 1]) &&
          (id + 2 >= n || IsPdfWhitespace(content_[id + 2]))) {
        break;
      }
      id += 2;
    }
    // Steps over the keyword and the one white-space byte that separates it from the image data.
    size_t ei = id + 3;
    while (true) {
      ei = content_.find("EI", ei);
      if (ei == std::string_view::npos) return n;
      // The white space before and delimiter after are required because the two letters can occur
      // by chance within the image data.
      if (IsPdfWhitespace(content_[ei - 1]) &&
          (ei + 2 >= n || IsContentDelimiter(content_[ei + 2]))) {
        return ei + 2;
      }
      ei += 2;
    }
  }

  // Operands belong to one operator, so they are cleared at the end even when the operator is
  // unknown or lacked operands.
  void Operator(std::string_view op) {
    if (op == "BT") {
      tm_ = tlm_ = Matrix{};
    } else if (op == "Tf" && operands_.size() >= 2) {
      const Operand& name = operands_[operands_.size() - 2];
      // A name that is not found leaves no font, and Show then falls back to the map and the
      // default width.
      font_ = nullptr;
      if (name.kind == Operand::Kind::kName && fonts_ != nullptr) font_ = fonts_->Find(name.text);
      size_ = Number(0);
    } else if (op == "Tc") {
      char_spacing_ = Number(0);
    } else if (op == "Tw") {
      word_spacing_ = Number(0);
    } else if (op == "Tz") {
      scale_ = Number(0) / 100;
    } else if (op == "TL") {
      leading_ = Number(0);
    } else if (op == "Td") {
      Move(Number(1), Number(0));
    } else if (op == "TD") {
      // For "0 -14 TD" the leading becomes 14, so a later T* moves down by another 14.
      leading_ = -Number(0);
      Move(Number(1), Number(0));
    } else if (op == "T*") {
      Move(0, -leading_);
    } else if (op == "Tm" && operands_.size() >= 6) {
      // The six operands were pushed in the order a to f, so a is the furthest from the end. Tm
      // replaces both matrices, whereas cm below is combined with the current one.
      tlm_ = Matrix{Number(5), Number(4), Number(3), Number(2), Number(1), Number(0)};
      tm_ = tlm_;
    } else if (op == "cm" && operands_.size() >= 6) {
      ctm_ =
          Multiply(Matrix{Number(5), Number(4), Number(3), Number(2), Number(1), Number(0)}, ctm_);
    } else if (op == "q") {
      if (saved_.size() < kMaxSavedStates) saved_.push_back(ctm_);
    } else if (op == "Q") {
      if (!saved_.empty()) {
        ctm_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "Tj") {
      ShowLast();
    } else if (op == "'") {
      Move(0, -leading_);
      ShowLast();
    } else if (op == "\"") {
      if (operands_.size() >= 3) {
        // The operands are word spacing, letter spacing and then the string, and both spacings
        // stay in force afterwards.
        word_spacing_ = Number(2);
        char_spacing_ = Number(1);
      }
      Move(0, -leading_);
      ShowLast();
    } else if (op == "TJ") {
      if (!operands_.empty() && operands_.back().kind == Operand::Kind::kString) {
        ShowLast();  // a lone string where an array belongs: shown all the same
      } else if (!operands_.empty() && operands_.back().kind == Operand::Kind::kArray) {
        const Operand array = std::move(operands_.back());
        for (const Operand& item : array.items) {
          if (item.kind == Operand::Kind::kString) {
            Show(item.text);
          } else {
            // Offsets are thousandths of the size and are subtracted: -333 at size 12 and normal
            // scale moves about 4 units right. That exceeds 0.15 * 12 = 1.8, so the next Show
            // writes a space.
            tm_ = Multiply(Translate(-item.number / 1000 * size_ * scale_, 0), tm_);
          }
        }
      }
    }
    operands_.clear();
  }

  // Moves are relative to the start of the current line, not to where the last string ended.
  void Move(double tx, double ty) {
    tlm_ = Multiply(Translate(tx, ty), tlm_);
    tm_ = tlm_;
  }

  void ShowLast() {
    if (!operands_.empty() && operands_.back().kind == Operand::Kind::kString) {
      Show(operands_.back().text);
    }
  }

  // Compares the start of this string with the end of the previous one in page coordinates, writes
  // the separator, appends the decoded text, and then advances the text matrix by the string's
  // width.
  void Show(std::string_view bytes) {
    const Matrix start = Multiply(tm_, ctm_);
    const double along = std::hypot(start.a, start.b);
    // The text size in page units. The tiny floor keeps it above zero when the size or matrix is
    // zero.
    const double em = std::max(std::abs(size_) * std::hypot(start.c, start.d), 1e-6);
    if (have_last_) {
      // The unit vector along the baseline, so the distances below also hold for rotated text. For
      // text turned a quarter, forward is the change in y and across the change in x.
      const double ux = along > 0 ? start.a / along : 1;
      const double uy = along > 0 ? start.b / along : 0;
      const double dx = start.e - last_x_;
      const double dy = start.f - last_y_;
      const double forward = dx * ux + dy * uy;
      const double across = std::abs(dy * ux - dx * uy);
      // The larger of the two sizes is the measure, so a small superscript is judged by the text
      // it is attached to.
      const double ref = std::max(em, last_em_);
      if (across > kLineShift * ref) {
        // With a measure of 10, more than 5 across starts a line, while more than 1.5 forward or
        // more than 10 back writes a space. A smaller step back counts as kerning or overlap.
        NewLine();
      } else if (forward > kWordGap * ref || forward < -ref) {
        Space();
      }
    }
    const bool single = font_ == nullptr || !font_->two_byte;
    // Letter spacing as wide as a word gap (justified lines) parts every
    // glyph from the next.
    if (char_spacing_ * scale_ > kWordGap * std::abs(size_) && bytes.size() > (single ? 1u : 2u)) {
      const size_t step = single ? 1 : 2;
      for (size_t i = 0; i + step <= bytes.size(); i += step) {
        if (i > 0) Space();
        Append(Decode(bytes.substr(i, step)));
      }
    } else {
      Append(Decode(bytes));
    }
    double advance = 0;
    auto add = [&](uint32_t code) {
      const double width = font_ != nullptr ? font_->Width(code) : kUnknownWidth;
      // Width 500 at size 12 without spacing advances 6 units. Word spacing applies only to code
      // 32 in one-byte strings, and the horizontal scale applies to the whole sum.
      advance +=
          (width / 1000 * size_ + char_spacing_ + (single && code == 32 ? word_spacing_ : 0)) *
          scale_;
    };
    if (font_ != nullptr) {
      for (uint32_t code : font_->Codes(bytes)) add(code);
    } else {
      for (char c : bytes) add(static_cast<unsigned char>(c));
    }
    tm_ = Multiply(Translate(advance, 0), tm_);
    const Matrix end = Multiply(tm_, ctm_);
    // The end is kept in page coordinates and BT does not reset it, so strings in separate text
    // blocks are compared as well.
    last_x_ = end.e;
    last_y_ = end.f;
    last_em_ = em;
    have_last_ = true;
  }

  std::string Decode(std::string_view bytes) const {
    return font_ != nullptr ? font_->Decode(bytes, map_)
                            : ExpandLigatures(DecodePdfString(bytes, map_));
  }

  // Leading spaces are dropped where the output is empty or already ends in a space or line feed,
  // so a separator from Show and a space in the string do not double up.
  void Append(const std::string& text) {
    size_t from = 0;
    if (out_.empty() || out_.back() == ' ' || out_.back() == '\n') {
      while (from < text.size() && text[from] == ' ') ++from;
    }
    out_.append(text, from, std::string::npos);
  }

  void Space() {
    if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_.push_back(' ');
  }

  // Trailing spaces are trimmed first, and no line feed is added to empty output or after another
  // one, so blank lines do not arise.
  void NewLine() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }

  std::string_view content_;
  const ToUnicodeMap& map_;
  PdfFontLookup* fonts_;
  std::string& out_;
  CloserCache closers_;
  std::vector<Operand> operands_;
  // ctm_ maps user space to the page, tm_ is where the next glyph goes, and tlm_ is the start of
  // the current line, from which Move counts.
  Matrix ctm_, tm_, tlm_;
  std::vector<Matrix> saved_;
  const PdfFont* font_ = nullptr;
  double size_ = 1;
  double char_spacing_ = 0;
  double word_spacing_ = 0;
  double scale_ = 1;
  double leading_ = 0;
  // False until the first string is shown, as there is no earlier position to measure a gap from.
  bool have_last_ = false;
  double last_x_ = 0;
  double last_y_ = 0;
  double last_em_ = 0;
};

}  // namespace

void ExtractPdfContentText(std::string_view content, const ToUnicodeMap& map, std::string& out) {
  ExtractPdfContentText(content, map, nullptr, out);
}

// Each call starts with fresh matrices and no previous position. The line feed that ends a run
// keeps the text of successive calls on the same output apart.
void ExtractPdfContentText(std::string_view content, const ToUnicodeMap& map, PdfFontLookup* fonts,
                           std::string& out) {
  TextWalker(content, map, fonts, out).Run();
}

}  // namespace vexa::modules::knowledge
