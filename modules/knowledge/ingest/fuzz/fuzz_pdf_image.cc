// ExtractPdfImage, MakePngImage and MakePnmImage on arbitrary bytes: up to
// the first NUL byte is the (lower-cased) dictionary text, the rest the
// stream data (and, for indexed images, its first bytes the palette).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ocr_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexa::modules::knowledge;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t nul = bytes.find('\0');
  PdfStream stream;
  stream.dict = std::string(bytes.substr(0, nul));
  if (nul != std::string_view::npos) stream.data = std::string(bytes.substr(nul + 1));
  if ((size & 2u) != 0) stream.palette = stream.data.substr(0, 48);
  std::string image;
  std::string extension;
  if (ExtractPdfImage(stream, image, extension)) {
    if (extension != ".jpg" && extension != ".png") std::abort();
    // A PNG holds each row once more than its filter byte, deflated.
    if (extension == ".png" && image.size() > 2 * stream.data.size() + 2048) std::abort();
  }
  const int64_t width = PdfDictInt(stream.dict, "/width");
  const int64_t height = PdfDictInt(stream.dict, "/height");
  const std::string pnm = MakePnmImage(stream.data, width, height, 8, (size & 1u) != 0);
  if (pnm.size() > stream.data.size() + 64) std::abort();
  const int64_t bits = int64_t{1} << (size % 4);
  const std::string png =
      MakePngImage(stream.data, width, height, bits, (size & 4u) != 0 ? 3 : 1, stream.palette);
  if (png.size() > 2 * stream.data.size() + 2048) std::abort();
  return 0;
}
