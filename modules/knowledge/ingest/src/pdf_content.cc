#include "src/pdf_content.h"

#include <algorithm>
#include <cstring>

#include "src/reader_limits.h"
#include "src/reader_text.h"

namespace vexa::modules::knowledge {

namespace {

constexpr uint64_t kMaxRangeCodesPerEntry = 65536;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool StartsAt(std::string_view s, size_t i, std::string_view what) {
  return i <= s.size() && s.size() - i >= what.size() && s.compare(i, what.size(), what) == 0;
}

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

void ParseBfChar(std::string_view body, ToUnicodeMap& map, const ToUnicodeBudget& budget) {
  size_t i = 0;
  size_t open = 0;
  size_t close = 0;
  while (true) {
    if (!ReadBracketed(body, i, open, close)) return;
    const uint32_t code = HexCode(body.substr(open + 1, close - open - 1));
    if (!ReadBracketed(body, i, open, close)) return;
    Store(map, budget, code, CMapHexToUtf8(body.substr(open, close - open + 1)));
  }
}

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
      for (uint64_t code = lo; code <= hi; ++code) {
        i = SkipSpace(body, i);
        if (i >= body.size()) return;
        if (body[i] != '<') break;
        const size_t end = body.find('>', i + 1);
        if (end == std::string_view::npos) break;
        Store(map, budget, static_cast<uint32_t>(code), CMapHexToUtf8(body.substr(i, end - i + 1)));
        i = end + 1;
      }
      const size_t bracket = body.find(']', i);
      if (bracket == std::string_view::npos) return;
      i = bracket + 1;
    } else if (body[i] == '<') {
      const size_t end = body.find('>', i + 1);
      if (end == std::string_view::npos) return;
      const std::string dest = HexToBytes(body.substr(i + 1, end - i - 1));
      i = end + 1;
      uint32_t base = 0;
      if (dest.size() == 1) {
        base = static_cast<unsigned char>(dest[0]);
      } else if (dest.size() >= 2) {
        base = (uint32_t{static_cast<unsigned char>(dest[dest.size() - 2])} << 8) |
               static_cast<unsigned char>(dest[dest.size() - 1]);
      }
      if (lo > hi) continue;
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
    if (p + 1 >= n || content[p + 1] == '<') return false;
    const size_t close = closers.NextCloser(p + 1);
    if (close == std::string_view::npos) return false;
    bytes = HexToBytes(content.substr(p + 1, close - p - 1));
    position = close + 1;
    return true;
  }
  return false;
}

bool IsTokenByte(char c) {
  return c == '/' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

// Appends the text of a TJ array whose elements lie in [begin, end).
void WalkTjArray(std::string_view content, size_t begin, size_t end, const ToUnicodeMap& map,
                 std::string& out, CloserCache& closers) {
  size_t i = begin;
  std::string bytes;
  while (i + 1 < end) {
    while (i < end && IsPdfWhitespace(content[i])) ++i;
    if (i >= end) break;
    const char c = content[i];
    if (c == '(' || c == '<') {
      if (!ReadString(content, i, bytes, closers)) break;
      out += DecodePdfString(bytes, map);
    } else if (IsTokenByte(c)) {
      while (i < end && !IsPdfWhitespace(content[i]) && content[i] != '(' && content[i] != '<' &&
             content[i] != ']') {
        ++i;
      }
    } else {
      ++i;
    }
  }
  out += ' ';
}

}  // namespace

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
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  return out;
}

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
        u = 0x10000 + ((u - 0xD800) << 10) + (second - 0xDC00);
        i += 2;
      }
    }
    AppendUtf8CodePoint(out, u);  // drops code point 0
  }
  return out;
}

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

void ParseToUnicodeCMap(std::string_view data, ToUnicodeMap& map, ToUnicodeBudget& budget) {
  ForEachSection(data, "beginbfchar", "endbfchar",
                 [&](std::string_view body) { ParseBfChar(body, map, budget); });
  ForEachSection(data, "beginbfrange", "endbfrange",
                 [&](std::string_view body) { ParseBfRange(body, map, budget); });
}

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
          for (int more = 0; more < 2 && i + 1 < n && raw[i + 1] >= '0' && raw[i + 1] <= '7';
               ++more) {
            value = value * 8 + static_cast<unsigned>(raw[++i] - '0');
          }
          out.push_back(static_cast<char>(value & 0xFF));
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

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

std::string DecodePdfString(std::string_view bytes, const ToUnicodeMap& map) {
  if (bytes.empty()) return "";
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return DecodeUtf16Be(bytes, 2);
  }
  if (!map.empty()) return MapPdfCodes(bytes, map);
  const size_t high = static_cast<size_t>(std::count_if(
      bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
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

void ExtractPdfContentText(std::string_view content, const ToUnicodeMap& map, std::string& out) {
  const size_t n = content.size();
  CloserCache closers(content);
  std::string bytes;
  size_t p = 0;
  while (p < n) {
    const char c = content[p];
    if (StartsAt(content, p, "<<")) {
      int depth = 1;
      p += 2;
      while (p + 1 < n && depth > 0) {
        if (content[p] == '<' && content[p + 1] == '<') {
          ++depth;
          p += 2;
        } else if (content[p] == '>' && content[p + 1] == '>') {
          --depth;
          p += 2;
        } else {
          ++p;
        }
      }
      continue;
    }
    if (c == '[') {
      size_t q = p + 1;
      int depth = 1;
      while (q < n && depth > 0) {
        const char d = content[q];
        if (d == '(' || (d == '<' && !(q + 1 < n && content[q + 1] == '<'))) {
          if (!ReadString(content, q, bytes, closers)) break;
        } else if (d == '<') {
          ++depth;
          q += 2;
        } else if (d == '[') {
          ++depth;
          ++q;
        } else if (d == ']') {
          --depth;
          ++q;
        } else {
          ++q;
        }
      }
      const size_t e = q;
      const size_t t = SkipSpace(content, e);
      if (t + 1 < n && content[t] == 'T' && content[t + 1] == 'J') {
        WalkTjArray(content, p + 1, e, map, out, closers);
        p = t + 2;
      } else {
        p = e;
      }
      continue;
    }
    if (c == '(' || c == '<') {
      size_t r = p;
      if (!ReadString(content, r, bytes, closers)) {
        ++p;
        continue;
      }
      const size_t t = SkipSpace(content, r);
      size_t end = 0;
      if (t < n && (content[t] == '\'' || content[t] == '"')) {
        end = t + 1;
      } else if (t + 1 < n && content[t] == 'T' &&
                 (content[t + 1] == 'j' || content[t + 1] == 'J')) {
        end = t + 2;
      } else {
        p = r;
        continue;
      }
      const std::string text = DecodePdfString(bytes, map);
      if (!text.empty()) {
        out += text;
        out += ' ';
      }
      p = end;
      continue;
    }
    ++p;
  }
}

}  // namespace vexa::modules::knowledge
