/*
 * Trims and splits UTF-8 text at Unicode white space and repairs malformed bytes. Trimming and
 * splitting step through the text with DecodeAt, which yields one scalar and the start of the
 * next, and copy the source bytes unchanged. An ill-formed part therefore counts as a non-space
 * there and stays as it is; only ToValidUtf8 replaces it.
 */
#include "lib/unicode_text.h"

#include "ondrik/platform/utf8.h"

namespace ondrik::shell {
namespace {

// The scalar starting at `at` (U+FFFD for an ill-formed part), and where
// the next one starts.
char32_t DecodeAt(std::string_view text, std::size_t at, std::size_t* next) {
  utf8::Decoded decoded = utf8::DecodeOne(text, at);
  *next = at + decoded.length;
  return decoded.code_point;
}

}  // namespace

bool IsUnicodeWhiteSpace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string TrimUnicodeWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space scalar
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = 0;
    char32_t c = DecodeAt(text, at, &next);
    if (!IsUnicodeWhiteSpace(c)) {
      if (!seen) begin = at;
      seen = true;
      // For " a b " begin becomes 1 and end moves to 2, then 4, so the inner space stays.
      end = next;
    }
    at = next;
  }
  if (!seen) return "";
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> SplitUnicodeWhiteSpace(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = 0;
    char32_t c = DecodeAt(text, at, &next);
    if (IsUnicodeWhiteSpace(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next piece.
      current.clear();
    } else {
      current.append(text.substr(at, next - at));
    }
    at = next;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string ToValidUtf8(std::string_view bytes) { return utf8::Sanitize(bytes); }

}  // namespace ondrik::shell
