// ReadZipEntry, ParseDocx and ParseXlsx on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_limits.h"
#include "ondrik/platform/ignore_result.h"
#include "src/document_readers.h"
#include "src/office_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  // Runs before the readers so that they work under the lowered limits, which are set on the first
  // input and stay for later ones.
  UseFuzzLimits();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ondrik::IgnoreResult(ReadZipEntry(bytes, "word/document.xml"),
                       "the fuzzer looks for crashes, not outcomes");
  (void)ZipHasEntry(bytes, "xl/workbook.xml");
  // Both parsers get every input directly, without the type checks of ParseDocumentBytes, so they
  // also meet bytes that are no zip.
  ondrik::IgnoreResult(ParseDocx(bytes), "the fuzzer looks for crashes, not outcomes");
  ondrik::IgnoreResult(ParseXlsx(bytes), "the fuzzer looks for crashes, not outcomes");
  return 0;
}
