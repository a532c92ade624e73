// UTF-8 repair, CJK gap collapsing and cosine similarity.
#include "vexa/modules/knowledge/core/text/text_utils.h"

#include <algorithm>
#include <cmath>

#include "ondrik/platform/utf8.h"
#include "text/kangxi_table.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

namespace {}  // namespace

std::string SanitizeUtf8(std::string text) { return ondrik::utf8::RepairAsLatin1(std::move(text)); }

std::string CollapseCjkInterCharGaps(std::string text) {
  const size_t size = text.size();
  // Characters as Utf8CharStarts cuts them, walked by position: the end of
  // the character that starts at `pos`.
  auto char_end = [&](size_t pos) {
    size_t length = ondrik::utf8::LeadLength(static_cast<unsigned char>(text[pos]));
    if (length == 0 || pos + length > size) length = 1;
    return pos + length;
  };
  if (size == 0 || char_end(0) == size) return text;  // fewer than two characters
  auto code_point = [&](size_t begin, size_t end) {
    return MapKangxiRadical(DecodeUtf8Char(text, begin, end));
  };
  std::string out;
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    // An ASCII byte decodes and re-encodes to itself and is no CJK character.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const size_t end = char_end(i);
    const uint32_t cp = code_point(i, end);
    AppendUtf8(out, cp);
    size_t next = end;
    if (IsCjkCodePoint(cp) && next < size) {
      size_t j = next;
      while (j < size) {
        const size_t j_end = char_end(j);
        if (!IsGapWhitespace(code_point(j, j_end))) break;
        j = j_end;
      }
      if (j > next && j < size && IsCjkCodePoint(code_point(j, char_end(j)))) next = j;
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
