// The PDF reader's OCR step: when OCR is enabled and the text is sparse (or
// OCR is forced), up to max_images image streams become image files the OCR
// program reads (JPEG as is, raw 8-bit pixels as PGM or PPM) and their text
// is appended under a heading per image. Never fails the parse.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/ocr_internal.h"

namespace vexa::modules::knowledge {
namespace {

constexpr size_t kSmallestImageFile = 2048;
constexpr int32_t kDefaultMaxImages = 32;

int64_t VisibleByteCount(std::string_view text) {
  int64_t count = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7F) ++count;
  }
  return count;
}

}  // namespace

int64_t PdfDictInt(std::string_view dict, std::string_view key) {
  const size_t at = dict.find(key);
  if (at == std::string_view::npos) return -1;
  size_t i = at + key.size();
  while (i < dict.size() && (dict[i] == ' ' || (dict[i] >= '\t' && dict[i] <= '\r'))) ++i;
  if (i >= dict.size() || !(dict[i] == '-' || (dict[i] >= '0' && dict[i] <= '9'))) return -1;
  // Read like atoi: optional sign, then digits; saturates instead of overflowing.
  bool negative = false;
  if (dict[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t value = 0;
  constexpr int64_t kCap = int64_t{1} << 40;
  for (; i < dict.size() && dict[i] >= '0' && dict[i] <= '9'; ++i) {
    if (value < kCap) value = value * 10 + (dict[i] - '0');
  }
  return negative ? -value : value;
}

std::string MakePnmImage(std::string_view pixels, int64_t width, int64_t height,
                         int64_t bits_per_component, bool gray) {
  if (width <= 0 || height <= 0 || bits_per_component != 8) return {};
  const uint64_t channels = gray ? 1 : 3;
  const auto w = static_cast<uint64_t>(width);
  const auto h = static_cast<uint64_t>(height);
  // Widths and heights come from the file: refuse products that cannot be a
  // pixel count of the data we hold (also keeps the product from overflowing).
  if (w > pixels.size() || h > pixels.size() || w * h > pixels.size() / channels) return {};
  const uint64_t need = w * h * channels;
  std::string out = gray ? "P5\n" : "P6\n";
  out += std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  out.append(pixels.substr(0, static_cast<size_t>(need)));
  return out;
}

bool ExtractPdfImage(const PdfStream& stream, std::string& bytes, std::string& extension) {
  const std::string_view dict = stream.dict;
  if (stream.data.empty()) return false;
  if (Contains(dict, "/predictor") && PdfDictInt(dict, "/predictor") > 1) return false;
  if (Contains(dict, "/dctdecode")) {
    bytes = stream.data;
    extension = ".jpg";
    return true;
  }
  if (Contains(dict, "/jpxdecode") || Contains(dict, "/jp2decode")) return false;
  const int64_t width = PdfDictInt(dict, "/width");
  const int64_t height = PdfDictInt(dict, "/height");
  int64_t bits = PdfDictInt(dict, "/bitspercomponent");
  if (bits < 0) bits = 8;
  if (!Contains(dict, "/flatedecode") && Contains(dict, "/filter")) return false;
  bool gray = false;
  if (Contains(dict, "/devicergb")) {
    gray = false;
  } else if (Contains(dict, "/devicegray")) {
    gray = true;
  } else {
    if (width < 1 || height < 1) return false;
    const auto size = static_cast<uint64_t>(stream.data.size());
    const auto w = static_cast<uint64_t>(width);
    const auto h = static_cast<uint64_t>(height);
    // 64-bit products; width and height are at most 2^40 here, so a product
    // over the data size is detected before it can overflow.
    if (w > size || h > size) return false;
    const uint64_t pixels = w * h;
    if (pixels <= size / 3) {
      gray = false;
    } else if (pixels <= size) {
      gray = true;
    } else {
      return false;
    }
  }
  bytes = MakePnmImage(stream.data, width, height, bits, gray);
  extension = ".ppm";
  return !bytes.empty();
}

void OcrPdfImages(ParsedDocument& document, const std::vector<PdfStream>& streams,
                  const DocumentParseOptions& options) {
  if (!options.enabled) return;
  const std::string mode = options.pdf_ocr_mode.empty() ? "sparse" : options.pdf_ocr_mode;
  if (mode == "never") return;
  if (mode != "always") {
    const int64_t threshold = options.min_chars < 0 ? 0 : options.min_chars;
    if (!(VisibleByteCount(document.text) < threshold)) return;
  }
  const KrOcrOptions ocr = OcrOptionsFrom(options);
  if (!KrOcrAssetsReady(ocr, nullptr, nullptr)) return;
  const int32_t limit = options.max_images < 1 ? kDefaultMaxImages : options.max_images;
  int32_t index = 0;
  bool any = false;
  for (const PdfStream& stream : streams) {
    if (index >= limit) break;
    if (!IsPdfImageStream(stream.dict)) continue;
    std::string bytes;
    std::string extension;
    if (!ExtractPdfImage(stream, bytes, extension) || bytes.size() < kSmallestImageFile) continue;
    const KrOcrResult result = KrOcrRecognizeBytes(bytes, extension, ocr, index);
    const int32_t this_index = index++;
    if (!result.ok) continue;
    any = true;
    if (!document.text.empty() && document.text.back() != '\n') document.text += '\n';
    document.text += "\n## ocr_image_" + std::to_string(this_index) + "\n";
    document.text += result.text;
    if (document.text.back() != '\n') document.text += '\n';
    document.regions.insert(document.regions.end(), result.regions.begin(), result.regions.end());
  }
  if (any) document.parser += "+ocr";
}

void RunPdfOcrStep(const std::vector<PdfStream>& streams, const DocumentParseOptions& options,
                   ParsedDocument& document) {
  OcrPdfImages(document, streams, options);
}

}  // namespace vexa::modules::knowledge
