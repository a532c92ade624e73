// Internal pieces of the OCR bridge and the PDF OCR step, declared for the
// tests and the fuzz targets.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_OCR_INTERNAL_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_OCR_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/pdf_reader.h"
#include "vexa/modules/knowledge/ingest/ocr.h"

namespace vexa::modules::knowledge {

inline constexpr const char* kRapidOcrProgramName = "korvel_rapidocr_cli";
inline constexpr const char* kRapidOcrExecutableVariable = "KORVEL_RAPIDOCR_EXECUTABLE";
inline constexpr const char* kRapidOcrModelDirVariable = "KORVEL_RAPIDOCR_MODEL_DIR";

// A variable's value; empty when unset or empty.
std::string ReadEnvironmentVariable(const char* name);
// The folder of the running program; empty when it cannot be read.
std::string HostProgramFolder();
// The program search with the host folder and the current folder given
// (either may be empty: its candidates are left out).
std::string FindRapidOcrExecutableIn(const KrOcrOptions& options, const std::string& host_dir,
                                     const std::string& current_dir);
std::string FindRapidOcrExecutable(const KrOcrOptions& options);
std::string FindRapidOcrModelDir(const KrOcrOptions& options);
// Runs arguments[0] with the arguments; false when it cannot be started or
// the time-out (below 1: none) expired, exit_code then -1 for a time-out.
bool RunOcrProcess(const std::vector<std::string>& arguments, int timeout_ms, int& exit_code);
std::vector<KrOcrRegion> ParseRapidOcrJson(const std::string& json_text, int image_index);

// Bytes of the UTF-8 sequence a lead byte starts (any other byte: 1).
inline size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

inline bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// A float read from outside input: values that are not finite as floats are 0.
float FiniteOrZero(double value);

// Stable bottom-up merge sort: an element of the right run moves ahead only
// when less(right, left) holds, so any comparator (even an intransitive or
// inconsistent one) keeps every access in bounds and the result is
// deterministic.
template <typename T, typename Less>
void StableMergeSort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer;
  buffer.reserve(n);
  for (size_t width = 1; width < n; width *= 2) {
    buffer.clear();
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo;
      size_t j = mid;
      while (i < mid && j < hi) {
        if (less(items[j], items[i])) {
          buffer.push_back(std::move(items[j++]));
        } else {
          buffer.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) buffer.push_back(std::move(items[i++]));
      while (j < hi) buffer.push_back(std::move(items[j++]));
    }
    for (size_t k = 0; k < n; ++k) items[k] = std::move(buffer[k]);
    if (width > n / 2) break;
  }
}

// PDF OCR step.
void OcrPdfImages(ParsedDocument& document, const std::vector<PdfStream>& streams,
                  const DocumentParseOptions& options);
void OcrPdfImages(ParsedDocument& document, const PdfImageSource& images,
                  const DocumentParseOptions& options);
// A decoded image stream as a file the OCR program reads: JPEG data as
// ".jpg", pixels of 1, 2, 4 or 8 bits (gray, RGB, CMYK or indexed) as ".png".
bool ExtractPdfImage(const PdfStream& stream, std::string& bytes, std::string& extension);
// A PNG file of rows of pixels: channels 1 (gray) or 3 (RGB), or an indexed
// image when palette holds its RGB table. Empty when the pixels fall short.
std::string MakePngImage(std::string_view pixels, int64_t width, int64_t height, int64_t bits,
                         int channels, std::string_view palette);
std::string MakePnmImage(std::string_view pixels, int64_t width, int64_t height,
                         int64_t bits_per_component, bool gray);
int64_t PdfDictInt(std::string_view dict, std::string_view key);

// Fills the OCR options from the parser options, field by field.
KrOcrOptions OcrOptionsFrom(const DocumentParseOptions& options);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_OCR_INTERNAL_H_
