// UTF-8 repair, CJK gap collapsing and cosine similarity.
#include "vexa/modules/knowledge/core/text/text_utils.h"

#include <algorithm>
#include <cmath>

#include "text/kangxi_table.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

namespace {

// Length of the sequence a lead byte announces, 0 when it is no lead byte.
size_t AnnouncedLength(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether text[pos..pos+length) is a sequence SanitizeUtf8 keeps whole: it
// fits, every trailing byte is a continuation byte, and it is not a two-byte
// overlong form led by 0xC0 or 0xC1.
bool IsKeptSequence(const std::string& text, size_t pos, size_t length) {
  if (length == 0 || pos + length > text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (length == 2 && lead < 0xC2) return false;
  for (size_t k = 1; k < length; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(text[pos + k]))) return false;
  }
  return true;
}

}  // namespace

std::string SanitizeUtf8(std::string text) {
  if (text.find('\0') != std::string::npos) std::erase(text, '\0');
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    const size_t length = AnnouncedLength(b);
    if (IsKeptSequence(text, pos, length)) {
      out.append(text, pos, length);
      pos += length;
      continue;
    }
    // Taken as the Latin-1 character of the same value.
    AppendUtf8(out, b);
    ++pos;
  }
  return out;
}

std::string CollapseCjkInterCharGaps(std::string text) {
  const std::vector<size_t> starts = Utf8CharStarts(text);
  const size_t count = starts.size() - 1;
  if (count < 2) return text;
  auto code_point = [&](size_t k) {
    return MapKangxiRadical(DecodeUtf8Char(text, starts[k], starts[k + 1]));
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < count) {
    const uint32_t cp = code_point(i);
    AppendUtf8(out, cp);
    size_t next = i + 1;
    if (IsCjkCodePoint(cp) && next < count) {
      size_t j = next;
      while (j < count && IsGapWhitespace(code_point(j))) ++j;
      if (j > next && j < count && IsCjkCodePoint(code_point(j))) next = j;
    }
    i = next;
  }
  return out;
}

float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na <= 0.0 || nb <= 0.0) return 0.0f;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

}  // namespace vexa::modules::knowledge
