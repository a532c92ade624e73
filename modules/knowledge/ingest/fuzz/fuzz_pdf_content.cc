// ParseToUnicodeCMap and ExtractPdfContentText on arbitrary bytes: the map
// read from the input is then used to show the input's strings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_limits.h"
#include "src/pdf_content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  UseFuzzLimits();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ToUnicodeMap map;
  ParseToUnicodeCMap(bytes, map);
  std::string out;
  ExtractPdfContentText(bytes, map, out);
  ExtractPdfContentText(bytes, ToUnicodeMap{}, out);
  return 0;
}
