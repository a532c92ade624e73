// The OCR program's JSON on arbitrary bytes: ParseRapidOcrJson, then the
// layout with switches from the first byte, the identity-card record and the
// glued-label repair, as the bridge runs them. The layout must keep every
// region text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/ocr_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  if (size == 0) return 0;
  const auto switches = static_cast<unsigned>(data[0]);
  const std::string json(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<KrOcrRegion> regions = ParseRapidOcrJson(json, static_cast<int>(switches % 3));
  KrOcrLayoutOptions options;
  options.group_lines = (switches & 1u) != 0;
  options.single_column = (switches & 2u) != 0;
  options.detect_columns = (switches & 4u) != 0;
  options.detect_headings = (switches & 8u) != 0;
  options.paragraph_breaks = (switches & 16u) != 0;
  options.merge_key_values = (switches & 32u) != 0;
  std::string text = KrOcrRebuildLayout(regions, options);
  if (text != KrOcrRebuildLayout(regions, options)) std::abort();
  for (const KrOcrRegion& region : regions) {
    const size_t b = region.text.find_first_not_of(" \t\n\r");
    if (b == std::string::npos) continue;
    const size_t e = region.text.find_last_not_of(" \t\n\r");
    if (text.find(region.text.substr(b, e - b + 1)) == std::string::npos) std::abort();
  }
  if (text.empty()) text = KrOcrJoinText(regions);
  const std::string card = KrOcrTryFormatIdCard(text, regions);
  if (card.empty()) KrOcrSeparateGluedLabels(text);
  KrOcrTryFormatIdCard(json, {});
  KrOcrSeparateGluedLabels(json);
  return 0;
}
