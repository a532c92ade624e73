// The PDF reader's OCR step: when OCR is enabled and the text is sparse (or
// OCR is forced), up to max_images image streams become image files the OCR
// program reads (JPEG as is, decoded pixels as PNG) and their text
// is appended under a heading per image. Never fails the parse.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/ocr_internal.h"
#include "src/pdf_content.h"
#include "src/pdf_filters.h"

namespace vexa::modules::knowledge {
namespace {

// Turns PDF image streams into JPEG or PNG bytes, runs OCR on them and appends the recognised text
// and regions to the document. OcrPdfImages first checks the options, the amount of text and the
// OCR assets, then pulls streams one at a time from a source, so no image is converted when the
// step does not apply. ExtractPdfImage reads size, depth and colour from the stream dictionary and
// hands raw pixels to MakePngImage, which checks them against the data size and writes the PNG
// with zlib. A stream that cannot be converted is skipped.
constexpr size_t kSmallestImageFile = 2048;
constexpr int32_t kDefaultMaxImages = 32;

// Counts bytes rather than characters, leaving out ASCII control characters and spaces. A
// character of three UTF-8 bytes therefore adds 3 to the number compared with min_chars.
int64_t VisibleByteCount(std::string_view text) {
  int64_t count = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7F) ++count;
  }
  return count;
}

}  // namespace

// Reads the number after the first occurrence of key, so "/width 640" gives 640. A missing key and
// a value that is not a number both give -1, which a caller cannot tell from a written -1.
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
    // Further digits are skipped once the value reaches 2^40. The largest result is then about ten
    // times that, far inside the 64-bit range.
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
  // Bytes beyond the needed count are dropped. A 2 by 2 RGB image needs 12 bytes: 12 / 3 = 4
  // pixels passes the check above, while 11 / 3 = 3 is refused.
  const uint64_t need = w * h * channels;
  std::string out = gray ? "P5\n" : "P6\n";
  out += std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  out.append(pixels.substr(0, static_cast<size_t>(need)));
  return out;
}

namespace {

void AppendBigEndian32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Writes length, type, data and checksum, the layout PNG requires. type must hold at least four
// bytes.
void AppendPngChunk(std::string& out, const char* type, std::string_view data) {
  AppendBigEndian32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length field, because the checksum covers the type and the data but not the
  // length.
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start),
                         static_cast<uInt>(out.size() - start));
  AppendBigEndian32(out, static_cast<uint32_t>(crc));
}

// The rows, each after a filter byte 0, deflated piece by piece.
bool DeflateRows(std::string_view pixels, size_t row, size_t rows, std::string& out) {
  z_stream zs{};
  if (deflateInit(&zs, 1) != Z_OK) return false;
  std::array<unsigned char, 16384> chunk{};
  const char filter = 0;
  bool ok = true;
  auto feed = [&](const char* data, size_t size, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    // A full output buffer means deflate may hold more output, so it is called again until some
    // room is left. By then the input has been consumed and data may be reused.
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      const int rc = deflate(&zs, flush);
      // Other return codes are not treated as failures: Z_BUF_ERROR merely says that a call had
      // nothing to do, which can happen when the previous output filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        return;
      }
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  for (size_t y = 0; y < rows && ok; ++y) {
    // PNG wants a filter type before each row; 0 means the row is stored unfiltered. Feeding it
    // separately avoids a second copy of the whole image.
    feed(&filter, 1, Z_NO_FLUSH);
    feed(pixels.data() + y * row, row, Z_NO_FLUSH);
  }
  if (ok) feed(nullptr, 0, Z_FINISH);
  // Reached on failure too, since feed reports errors through ok, so the zlib state is released
  // either way.
  deflateEnd(&zs);
  return ok;
}

// The RGB table after "/indexed base hival" when it is written inline as a
// hex string.
std::string InlinePalette(std::string_view dict) {
  const size_t at = dict.find("/indexed");
  if (at == std::string_view::npos) return "";
  const size_t open = dict.find('<', at);
  const size_t bracket = dict.find(']', at);
  // A closing bracket before the hex string means the colour space array ended without an inline
  // table, and the '<' belongs to some other entry.
  if (open == std::string_view::npos || (bracket != std::string_view::npos && bracket < open)) {
    return "";
  }
  const size_t close = dict.find('>', open);
  if (close == std::string_view::npos) return "";
  return HexToBytes(dict.substr(open + 1, close - open - 1));
}

}  // namespace

std::string MakePngImage(std::string_view pixels, int64_t width, int64_t height, int64_t bits,
                         int channels, std::string_view palette) {
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3)) return {};
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return {};
  if (channels == 3 && bits != 8) return {};
  const auto w = static_cast<uint64_t>(width);
  const auto h = static_cast<uint64_t>(height);
  // Sizes come from the file: refuse any that the pixels cannot fill.
  if (w > (uint64_t{1} << 31) || h > (uint64_t{1} << 31)) return {};
  // Rows are padded to whole bytes: 10 gray pixels of 1 bit take (10 + 7) / 8 = 2 bytes. The
  // limits above keep this product within 64 bits.
  const uint64_t row = (w * static_cast<uint64_t>(channels) * static_cast<uint64_t>(bits) + 7) / 8;
  // Dividing instead of multiplying h by row avoids an overflow. Surplus pixel data is accepted
  // and left unused.
  if (row == 0 || h > pixels.size() / row) return {};
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  AppendBigEndian32(header, static_cast<uint32_t>(w));
  AppendBigEndian32(header, static_cast<uint32_t>(h));
  header.push_back(static_cast<char>(bits));
  // The PNG colour type: 3 for indexed, 2 for RGB, 0 for gray. A palette takes precedence over the
  // channel count.
  header.push_back(static_cast<char>(!palette.empty() ? 3 : (channels == 3 ? 2 : 0)));
  // Compression method, filter method and interlace, all zero: deflate, the standard filters and
  // no interlacing.
  header.append(3, '\0');
  AppendPngChunk(out, "IHDR", header);
  if (!palette.empty()) {
    // PNG allows at most 256 entries of three bytes; a trailing partial entry is cut off.
    const size_t entries = std::min<size_t>(palette.size() / 3, 256);
    if (entries == 0) return {};
    AppendPngChunk(out, "PLTE", palette.substr(0, entries * 3));
  }
  std::string compressed;
  if (!DeflateRows(pixels, static_cast<size_t>(row), static_cast<size_t>(h), compressed)) return {};
  AppendPngChunk(out, "IDAT", compressed);
  AppendPngChunk(out, "IEND", "");
  return out;
}

bool ExtractPdfImage(const PdfStream& stream, std::string& bytes, std::string& extension) {
  const std::string_view dict = stream.dict;
  if (stream.data.empty()) return false;
  if (Contains(dict, "/dctdecode")) {
    bytes = stream.data;
    extension = ".jpg";
    return true;
  }
  // The reader has undone every filter it can; what is left is one image
  // codec or nothing.
  for (const std::string& filter : PdfFilterChain(dict)) {
    if (filter == "dctdecode") {
      bytes = stream.data;
      extension = ".jpg";
      return true;
    }
    // Any other filter name still in the chain means the data is encoded in a form this function
    // does not convert, so it cannot be read as pixels.
    if (filter != "flatedecode" && filter != "lzwdecode" && filter != "asciihexdecode" &&
        filter != "ascii85decode" && filter != "runlengthdecode") {
      return false;
    }
  }
  if (Contains(dict, "/jpxdecode") || Contains(dict, "/jp2decode")) return false;
  const int64_t width = PdfDictInt(dict, "/width");
  const int64_t height = PdfDictInt(dict, "/height");
  if (width < 1 || height < 1) return false;
  const bool mask = Contains(dict, "/imagemask true") || Contains(dict, "/imagemask/true");
  // An image mask has one bit per pixel by definition, so its dictionary entry is not consulted.
  // For other images a missing depth is taken as 8.
  int64_t bits = mask ? 1 : PdfDictInt(dict, "/bitspercomponent");
  if (bits < 0) bits = 8;
  const auto size = static_cast<uint64_t>(stream.data.size());
  const auto w = static_cast<uint64_t>(width);
  const auto h = static_cast<uint64_t>(height);
  // A byte holds at most eight pixels, so neither side can exceed eight times the data size. This
  // turns away absurd sizes before w and h are multiplied below.
  if (w > size * 8 || h > size * 8) return false;
  std::string palette;
  int channels = 0;
  // Tested before the device names because an indexed colour space also names its base, such as
  // /devicergb, while its pixels are single indexes.
  if (Contains(dict, "/indexed")) {
    palette = stream.palette.empty() ? InlinePalette(dict) : stream.palette;
    if (palette.size() < 3) return false;
    channels = 1;
  } else if (Contains(dict, "/devicecmyk")) {
    channels = 4;
  } else if (Contains(dict, "/devicergb") || Contains(dict, "/calrgb")) {
    channels = 3;
  } else if (Contains(dict, "/devicegray") || Contains(dict, "/calgray") || mask) {
    channels = 1;
  } else if (bits == 8) {
    // No colour space name (an ICC profile or a reference): judged by size.
    const uint64_t pixels = w * h;
    // For 100 by 100 pixels, 30000 bytes or more are read as RGB, 10000 to 29999 as gray, and
    // fewer are refused.
    if (pixels <= size / 3) {
      channels = 3;
    } else if (pixels <= size) {
      channels = 1;
    } else {
      return false;
    }
  } else {
    channels = 1;
  }
  if (channels == 4) {
    if (bits != 8 || w * h > size / 4) return false;
    std::string rgb(static_cast<size_t>(w * h * 3), '\0');
    for (size_t k = 0; k < w * h; ++k) {
      const auto key = static_cast<unsigned char>(stream.data[4 * k + 3]);
      for (size_t c = 0; c < 3; ++c) {
        const auto ink = static_cast<unsigned char>(stream.data[4 * k + c]);
        // Adds black to each ink and inverts the sum, capped at 255: ink 100 with key 50 gives
        // 105, and ink 200 with key 100 gives 0.
        rgb[3 * k + c] = static_cast<char>(255 - std::min(255, ink + key));
      }
    }
    bytes = MakePngImage(rgb, width, height, 8, 3, "");
  } else if (bits == 1 && (Contains(dict, "/decode [1 0]") || Contains(dict, "/decode[1 0]"))) {
    // The decode array [1 0] swaps the meaning of the two sample values, and PNG has no such
    // switch, so the bits are flipped in a copy.
    std::string inverted = stream.data;
    for (char& c : inverted) c = static_cast<char>(~static_cast<unsigned char>(c));
    bytes = MakePngImage(inverted, width, height, bits, channels, palette);
  } else {
    bytes = MakePngImage(stream.data, width, height, bits, channels, palette);
  }
  extension = ".png";
  return !bytes.empty();
}

void OcrPdfImages(ParsedDocument& document, const std::vector<PdfStream>& streams,
                  const DocumentParseOptions& options) {
  const PdfImageSource source = [&streams](size_t k, PdfStream& stream) {
    // Returning false past the last stream is what ends the loop in the overload below.
    if (k >= streams.size()) return false;
    stream = streams[k];
    return true;
  };
  OcrPdfImages(document, source, options);
}

void OcrPdfImages(ParsedDocument& document, const PdfImageSource& images,
                  const DocumentParseOptions& options) {
  if (!options.enabled) return;
  const std::string mode = options.pdf_ocr_mode.empty() ? "sparse" : options.pdf_ocr_mode;
  if (mode == "never") return;
  // Any mode other than "never" and "always" behaves like "sparse".
  if (mode != "always") {
    const int64_t threshold = options.min_chars < 0 ? 0 : options.min_chars;
    // With a threshold of 0 this test cannot pass, so a min_chars of zero or less turns OCR off
    // unless the mode is "always".
    if (!(VisibleByteCount(document.text) < threshold)) return;
  }
  const KrOcrOptions ocr = OcrOptionsFrom(options);
  if (!KrOcrAssetsReady(ocr, nullptr, nullptr)) return;
  const int32_t limit = options.max_images < 1 ? kDefaultMaxImages : options.max_images;
  int32_t index = 0;
  bool any = false;
  PdfStream stream;
  // The limit is checked first, so no further stream is fetched once it is reached. index counts
  // OCR runs, while k counts streams, including those skipped below.
  for (size_t k = 0; index < limit && images(k, stream); ++k) {
    if (!IsPdfImageStream(stream.dict)) continue;
    std::string bytes;
    std::string extension;
    if (!ExtractPdfImage(stream, bytes, extension)) continue;
    // Small images (icons, rules) are not worth a run; a PNG is judged by
    // its pixels, which it holds compressed.
    const size_t size = extension == ".png" ? stream.data.size() : bytes.size();
    if (size < kSmallestImageFile) continue;
    const KrOcrResult result = KrOcrRecognizeBytes(bytes, extension, ocr, index);
    // The number is used up even when the run fails, so failures count towards the limit and leave
    // holes in the headings: if run 0 fails, the first heading can be ocr_image_1.
    const int32_t this_index = index++;
    if (!result.ok) continue;
    any = true;
    if (!document.text.empty() && document.text.back() != '\n') document.text += '\n';
    document.text += "\n## ocr_image_" + std::to_string(this_index) + "\n";
    document.text += result.text;
    if (document.text.back() != '\n') document.text += '\n';
    // These regions came from a run that was given the same index as the heading, which ties the
    // two together.
    document.regions.insert(document.regions.end(), result.regions.begin(), result.regions.end());
  }
  // Added once, however many images gave a result, and left out when none did.
  if (any) document.parser += "+ocr";
}

void RunPdfOcrStep(const PdfImageSource& images, const DocumentParseOptions& options,
                   ParsedDocument& document) {
  OcrPdfImages(document, images, options);
}

}  // namespace vexa::modules::knowledge
