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
