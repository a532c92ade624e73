/*
 * Converts between UTF-8 bytes and code points, and classifies characters for text splitting and
 * trimming. A caller takes character starts from Utf8CharStarts, passes two neighbouring offsets
 * to DecodeUtf8Char and tests the code point it gets. Trimming works on single bytes instead,
 * because the whitespace it removes is ASCII. The functions keep no state.
 */
#include "vexa/modules/knowledge/core/text/utf8.h"

#include "ondrik/platform/utf8.h"

namespace vexa::modules::knowledge {

namespace {

bool IsTrimWhitespace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::vector<size_t> Utf8CharStarts(const std::string& text) {
  return ondrik::utf8::LeadLengthCharStarts(text);
}

// The characters of Utf8CharStarts, counted without listing their starts:
// the chunker counts its growing buffer once per sentence.
int CountUtf8Chars(const std::string& text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++count;
    size_t length = ondrik::utf8::LeadLength(static_cast<unsigned char>(text[pos]));
    // A length of 0 would stop the loop from advancing, so such a byte counts as one character. A
    // character cut off by the end of the text also advances one byte, and the bytes after it are
    // then examined on their own.
    if (length == 0 || pos + length > text.size()) length = 1;
    pos += length;
  }
  return static_cast<int>(count);
}

uint32_t DecodeUtf8Char(const std::string& text, size_t begin, size_t end) {
  // An empty or out-of-range span gives 0, the same result as a span longer than four bytes, so 0
  // does not prove that the text holds a NUL. The length comes from the span alone; lead and
  // continuation bits are masked off, not checked.
  if (begin >= end || end > text.size()) return 0;
  auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[begin + i]));
  };
  switch (end - begin) {
    case 1:
      return byte(0);
    case 2:
      // For C3 A9 this is (0x03 << 6) | 0x29 = 0xE9.
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
    default:
      return 0;
  }
}

void AppendUtf8(std::string& out, uint32_t cp) { ondrik::utf8::AppendEncoded(out, cp); }

std::string EncodeUtf8(uint32_t cp) {
  std::string out;
  AppendUtf8(out, cp);
  return out;
}

bool IsCjkCodePoint(uint32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x2FFF) || (cp >= 0x31C0 && cp <= 0x31EF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2CEAF);
}

bool IsGapWhitespace(uint32_t cp) {
  // Unlike IsTrimWhitespace, this leaves out 0x0B and takes the ideographic space 0x3000.
  return cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D || cp == 0x20 || cp == 0x3000;
}

std::string TrimWhitespace(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimWhitespace(text[begin])) ++begin;
  while (end > begin && IsTrimWhitespace(text[end - 1])) --end;
  // Text of whitespace alone leaves begin equal to end, which gives an empty string.
  return text.substr(begin, end - begin);
}

}  // namespace vexa::modules::knowledge
