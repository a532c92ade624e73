// ReadZipEntry, ParseDocx and ParseXlsx on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_limits.h"
#include "src/document_readers.h"
#include "src/office_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  UseFuzzLimits();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)ReadZipEntry(bytes, "word/document.xml");
  (void)ZipHasEntry(bytes, "xl/workbook.xml");
  (void)ParseDocx(bytes);
  (void)ParseXlsx(bytes);
  return 0;
}
