// ParsePdf on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_limits.h"
#include "ondrik/platform/ignore_result.h"
#include "src/document_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  UseFuzzLimits();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ondrik::IgnoreResult(ParsePdf(bytes, nullptr), "the fuzzer looks for crashes, not outcomes");
  // The same bytes behind a header, so that the scan is always reached.
  ondrik::IgnoreResult(ParsePdf("%PDF-1.7\n" + bytes, nullptr),
                       "the fuzzer looks for crashes, not outcomes");
  return 0;
}
