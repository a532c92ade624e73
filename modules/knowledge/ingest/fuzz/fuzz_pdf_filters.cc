// The stream filters on arbitrary bytes: the first bytes choose a chain of
// filters and predictor parameters, the rest is the stream's data. The
// decoded bytes then go through the PNG writer as an image would.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_limits.h"
#include "src/ocr_internal.h"
#include "src/pdf_filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  UseFuzzLimits();
  if (size < 4) return 0;
  static constexpr std::array<const char*, 8> kFilters = {
      "/ahx", "/ascii85decode", "/flatedecode", "/lzwdecode", "/runlengthdecode", "/dctdecode",
      "/fl",  "/rot13"};
  const size_t count = data[0] % 5;
  if (size < 4 + count) return 0;
  std::string dict = "<< /filter [";
  for (size_t i = 0; i < count; ++i)
    dict += std::string(kFilters[data[1 + i] % kFilters.size()]) + " ";
  const int predictor = data[1 + count] % 16;
  const int columns = 1 + data[2 + count] % 64;
  const int colors = 1 + data[3 + count] % 4;
  dict += "] /decodeparms << /predictor " + std::to_string(predictor) + " /columns " +
          std::to_string(columns) + " /colors " + std::to_string(colors) + " /earlychange " +
          std::to_string(data[3 + count] >> 7) + " >> >>";
  const std::string_view raw(reinterpret_cast<const char*>(data) + 4 + count, size - 4 - count);
  InflateBudget budget = InflateBudget::ForFile(size);
  std::string out;
  if (DecodePdfStream(dict, raw, budget, out) == PdfDecodeResult::kDecoded && !out.empty()) {
    (void)MakePngImage(out, columns, static_cast<int64_t>(out.size()) / columns + 1, 8, 1, "");
    (void)MakePngImage(out, columns, 2, 1, 1, std::string_view(out).substr(0, 9));
  }
  return 0;
}
