// ParsePdf on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_limits.h"
#include "src/document_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  UseFuzzLimits();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)ParsePdf(bytes, nullptr);
  // The same bytes behind a header, so that the scan is always reached.
  (void)ParsePdf("%PDF-1.7\n" + bytes, nullptr);
  return 0;
}
