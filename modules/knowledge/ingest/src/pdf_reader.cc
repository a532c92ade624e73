#include "src/pdf_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "src/document_readers.h"
#include "src/pdf_content.h"
#include "src/reader_limits.h"
#include "src/reader_text.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {

namespace {

constexpr size_t kMinPdfBytes = 8;
constexpr size_t kEncryptProbeBytes = 2097152;
constexpr size_t kMaxDictDistance = 16384;
constexpr size_t kInflateStep = 16384;

constexpr const char* kNoHeader = "pdf: missing %PDF header";
constexpr const char* kEncrypted =
    "pdf: encrypted documents are not supported; export unlocked PDF or use content_override";
constexpr const char* kNoText =
    "pdf: no extractable text (scanned/image-only or missing ToUnicode); enable OCR assets or "
    "convert to txt/md / content_override";
constexpr const char* kInflateBomb =
    "pdf: streams inflate beyond 1 GiB; split the file or use content_override";

// Font names, encoding names and font vendors' notices that embedded fonts
// leak into extracted text, removed in this order.
constexpr std::array<std::string_view, 12> kNoiseStrings = {"AdobeUCS",
                                                            "SBCHBO+",
                                                            "SimHeiRegular",
                                                            "SimHei",
                                                            "CIDFont",
                                                            "Identity-H",
                                                            "Identity-V",
                                                            "Trademark of Beijing ZhongYi",
                                                            "Trademark of ZHONGYI",
                                                            "All rights reserved",
                                                            "Copyright (C)",
                                                            "Copyright (c)"};

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

KnowledgeStatusOr<ParsedDocument> Fail(const char* message) {
  return KnowledgeStatusOr<ParsedDocument>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, message));
}

// One inflate pass: window_bits 15 for the zlib wrapper, -15 for raw deflate.
// Fails on any error or an early end of input; output beyond the budget
// marks it exceeded.
bool InflatePass(std::string_view data, int window_bits, InflateBudget& budget, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  std::array<unsigned char, kInflateStep> chunk{};
  bool done = false;
  while (true) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = chunk.size() - zs.avail_out;
    if (out.size() + produced > budget.bytes_left) {
      budget.exceeded = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (rc == Z_STREAM_END) {
      done = true;
      break;
    }
  }
  inflateEnd(&zs);
  if (!done) out.clear();
  return done;
}

// Offset of the last "<<" beginning at or before each asked position, found
// by one forward pass over the file however many "stream" keywords it holds.
class DictOpenTracker {
 public:
  explicit DictOpenTracker(std::string_view bytes) : bytes_(bytes) {}

  size_t LastAtOrBefore(size_t k) {
    const size_t n = bytes_.size();
    while (scanned_ <= k && scanned_ < n) {
      const void* hit = std::memchr(bytes_.data() + scanned_, '<', std::min(k + 1, n) - scanned_);
      if (hit == nullptr) {
        scanned_ = std::min(k + 1, n);
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - bytes_.data());
      if (at + 1 < n && bytes_[at + 1] == '<') last_ = at;
      scanned_ = at + 1;
    }
    return last_;
  }

 private:
  std::string_view bytes_;
  size_t scanned_ = 0;
  size_t last_ = std::string_view::npos;
};

// Removes every occurrence of one string, as repeated erasing of the first
// occurrence would, in one pass: the output is a stack that never holds an
// occurrence, so a match can only end at the byte just pushed.
std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  const size_t m = what.size();
  const char last = what.back();
  for (char c : text) {
    out.push_back(c);
    if (c == last && out.size() >= m && out.compare(out.size() - m, m, what) == 0) {
      out.resize(out.size() - m);
    }
  }
  return out;
}

}  // namespace

InflateBudget InflateBudget::ForDocument() {
  InflateBudget budget;
  budget.bytes_left = CurrentReaderLimits().pdf_inflate_bytes;
  return budget;
}

std::string InflateStream(std::string_view data) {
  InflateBudget budget = InflateBudget::ForDocument();
  return InflateStream(data, budget);
}

std::string InflateStream(std::string_view data, InflateBudget& budget) {
  std::string out;
  if (data.empty() || budget.exceeded) return out;
  if (!InflatePass(data, 15, budget, out) && !budget.exceeded) {
    InflatePass(data, -15, budget, out);
  }
  if (budget.exceeded) return "";
  budget.bytes_left -= out.size();
  return out;
}

std::vector<PdfStream> ScanPdfStreams(std::string_view bytes) {
  InflateBudget budget = InflateBudget::ForDocument();
  return ScanPdfStreams(bytes, budget);
}

std::vector<PdfStream> ScanPdfStreams(std::string_view bytes, InflateBudget& budget) {
  std::vector<PdfStream> streams;
  DictOpenTracker opens(bytes);
  const size_t n = bytes.size();
  size_t p = 0;
  while (p < n) {
    const size_t k = bytes.find("stream", p);
    if (k == std::string_view::npos) break;
    p = k + 6;
    if (k > 0 && IsAsciiAlnum(bytes[k - 1])) continue;
    const size_t open = opens.LastAtOrBefore(k);
    if (open == std::string_view::npos || k - open > kMaxDictDistance) continue;
    std::string dict = LowerAscii(bytes.substr(open, k - open));
    if (p < n && bytes[p] == '\r') ++p;
    if (p < n && bytes[p] == '\n') ++p;
    const size_t e = bytes.find("endstream", p);
    if (e == std::string_view::npos) break;
    size_t end = e;
    if (end > p && bytes[end - 1] == '\n') --end;
    if (end > p && bytes[end - 1] == '\r') --end;
    const size_t data_begin = p;
    p = e + 9;
    if (end == data_begin) continue;
    const std::string_view raw = bytes.substr(data_begin, end - data_begin);
    std::string data;
    if (Contains(dict, "/flatedecode")) {
      data = InflateStream(raw, budget);
      if (budget.exceeded) break;
    } else if (Contains(dict, "/dctdecode")) {
      data = std::string(raw);
    } else if (Contains(dict, "/filter")) {
      if (!Contains(dict, "/asci")) continue;
      data = std::string(raw);
    } else {
      data = std::string(raw);
    }
    if (data.empty()) continue;
    streams.push_back(PdfStream{std::move(dict), std::move(data)});
  }
  return streams;
}

bool IsPdfImageStream(std::string_view dict) {
  return Contains(dict, "/subtype/image") || Contains(dict, "/subtype /image");
}

bool IsPdfFontOrMetadataStream(std::string_view dict) {
  return Contains(dict, "/fontfile") ||
         (Contains(dict, "/length1") && !Contains(dict, "/fontsize")) || IsPdfImageStream(dict) ||
         Contains(dict, "/type/metadata") || Contains(dict, "/type /metadata") ||
         Contains(dict, "/subtype/xml");
}

bool IsToUnicodeCMapStream(std::string_view data) {
  return Contains(data, "beginbfchar") || Contains(data, "beginbfrange") ||
         Contains(data, "/CIDInit");
}

bool IsPdfTextContentStream(std::string_view data) {
  return Contains(data, " Tj") || Contains(data, "\nTj") || Contains(data, " TJ") ||
         Contains(data, "\nTJ") || Contains(data, " T*") || Contains(data, "BT");
}

std::string CollapseWhitespaceRuns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (c == '\0') continue;
    if (IsPdfWhitespace(c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

std::string RemovePdfNoiseStrings(std::string_view text) {
  std::string out(text);
  for (std::string_view noise : kNoiseStrings) {
    if (out.find(noise) == std::string::npos) continue;
    out = RemoveAll(out, noise);
  }
  return CollapseWhitespaceRuns(out);
}

KnowledgeStatusOr<ParsedDocument> ParsePdf(const std::string& bytes,
                                           const DocumentParseOptions* options) {
  if (bytes.size() < kMinPdfBytes || bytes.compare(0, 5, "%PDF-") != 0) return Fail(kNoHeader);
  const std::string probe = LowerAscii(std::string_view(bytes).substr(0, kEncryptProbeBytes));
  if (Contains(probe, "/encrypt")) return Fail(kEncrypted);

  InflateBudget inflate = InflateBudget::ForDocument();
  const std::vector<PdfStream> streams = ScanPdfStreams(bytes, inflate);
  if (inflate.exceeded) return Fail(kInflateBomb);

  ToUnicodeMap map;
  ToUnicodeBudget budget = ToUnicodeBudget::ForDocument();
  for (const PdfStream& stream : streams) {
    if (IsToUnicodeCMapStream(stream.data)) ParseToUnicodeCMap(stream.data, map, budget);
  }

  std::string buffer;
  size_t content_streams = 0;
  for (const PdfStream& stream : streams) {
    if (IsPdfFontOrMetadataStream(stream.dict) || IsToUnicodeCMapStream(stream.data) ||
        !IsPdfTextContentStream(stream.data)) {
      continue;
    }
    ExtractPdfContentText(stream.data, map, buffer);
    ++content_streams;
  }
  if (content_streams == 0) ExtractPdfContentText(bytes, map, buffer);

  ParsedDocument document;
  document.text = CollapseCjkInterCharGaps(RemovePdfNoiseStrings(CollapseWhitespaceRuns(buffer)));
  document.content_type = "application/pdf";
  document.parser = map.empty() ? "pdf_native" : "pdf_native_tounicode";

  const DocumentParseOptions defaults;
  RunPdfOcrStep(streams, options != nullptr ? *options : defaults, document);

  if (!HasVisibleByte(document.text)) return Fail(kNoText);
  return KnowledgeStatusOr<ParsedDocument>::Ok(std::move(document));
}

}  // namespace vexa::modules::knowledge
