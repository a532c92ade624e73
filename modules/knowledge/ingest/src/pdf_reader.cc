/*
 * Turns the raw bytes of a PDF into plain text. ParsePdf rejects files it cannot read, gathers the
 * character maps that fonts name, then walks the streams in file order and appends the text of
 * each content stream to one buffer. That buffer is tidied and handed to the OCR step, which may
 * pull images through a callback. The object index, the stream walk and the image decoding draw on
 * the same InflateBudget, so its exceeded flag is checked after steps that can inflate data
 * indirectly.
 */
#include "src/pdf_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "src/document_readers.h"
#include "src/pdf_content.h"
#include "src/pdf_fonts.h"
#include "src/pdf_objects.h"
#include "src/reader_limits.h"
#include "src/reader_text.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {

namespace {

constexpr size_t kMinPdfBytes = 8;
constexpr size_t kEncryptProbeBytes = 2097152;

constexpr const char* kNoHeader = "pdf: missing %PDF header";
constexpr const char* kEncrypted =
    "pdf: encrypted documents are not supported; export unlocked PDF or use content_override";
constexpr const char* kNoText =
    "pdf: no extractable text (scanned/image-only or missing ToUnicode); enable OCR assets or "
    "convert to txt/md / content_override";
constexpr const char* kInflateBomb =
    "pdf: streams inflate beyond 1 GiB; split the file or use content_override";
constexpr const char* kStreamTooLarge =
    "pdf: a stream decodes beyond 16 MiB plus twice the file's size; split the file or use "
    "content_override";
constexpr const char* kTextTooLarge =
    "pdf: extracted text beyond 8 MiB plus the file's size; split the file or use "
    "content_override";
// The text kept while reading is bounded by this plus the file's size.
constexpr uint64_t kTextFloor = uint64_t{8} << 20;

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

// Removes every occurrence of one string, as repeated erasing of the first
// occurrence would, in one pass: the output is a stack that never holds an
// occurrence, so a match can only end at the byte just pushed.
std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  const size_t m = what.size();
  // The string to remove must not be empty, since back() on an empty view is undefined. The
  // entries of kNoiseStrings meet this.
  const char last = what.back();
  for (char c : text) {
    out.push_back(c);
    // Removing "SimHei" from "SimSimHeiHei" first cuts the stack back to "Sim"; the following
    // "Hei" then completes a second match and nothing is left. Testing the last byte first avoids
    // most full comparisons.
    if (c == last && out.size() >= m && out.compare(out.size() - m, m, what) == 0) {
      out.resize(out.size() - m);
    }
  }
  return out;
}

}  // namespace

namespace {

// Hands back a stream even when decoding fails, so the caller must look at result before using the
// data.
PdfStream DecodedStream(std::string_view bytes, const PdfStreamSpan& span, InflateBudget& budget,
                        PdfDecodeResult& result) {
  PdfStream stream;
  stream.dict = LowerAscii(bytes.substr(span.dict_begin, span.dict_end - span.dict_begin));
  result =
      DecodePdfStream(stream.dict, bytes.substr(span.data_begin, span.data_end - span.data_begin),
                      budget, stream.data);
  return stream;
}

// The RGB table of an indexed colour space: [/Indexed base hival lookup],
// the lookup a string or a stream.
std::string IndexedPalette(PdfObjectIndex& index, std::string_view raw_dict) {
  // Needs the dictionary in its own letter case, because the names looked up here are mixed case.
  // An empty result means that no table could be read.
  size_t i = 0;
  PdfValue dict;
  if (!ReadPdfValue(raw_dict, i, dict)) return "";
  const PdfValue* space = dict.Get("ColorSpace");
  if (space == nullptr) return "";
  const PdfValue resolved = index.Resolve(*space);
  if (resolved.kind != PdfValue::Kind::kArray || resolved.items.size() < 4 ||
      !resolved.items[0].IsName("Indexed")) {
    return "";
  }
  const PdfValue& lookup = resolved.items[3];
  if (lookup.kind == PdfValue::Kind::kString) return lookup.text;
  std::string data;
  if (lookup.kind == PdfValue::Kind::kRef) index.StreamData(lookup.ref, data);
  return data;
}

}  // namespace

std::vector<PdfStream> ScanPdfStreams(std::string_view bytes) {
  InflateBudget budget = InflateBudget::ForDocument();
  return ScanPdfStreams(bytes, budget);
}

std::vector<PdfStream> ScanPdfStreams(std::string_view bytes, InflateBudget& budget) {
  std::vector<PdfStream> streams;
  for (const PdfStreamSpan& span : FindPdfStreams(bytes)) {
    PdfDecodeResult result = PdfDecodeResult::kFailed;
    PdfStream stream = DecodedStream(bytes, span, budget, result);
    // An exhausted budget ends the scan but keeps the streams found so far, whereas a stream that
    // merely fails or decodes to nothing is passed over.
    if (result == PdfDecodeResult::kTooLarge) break;
    if (result == PdfDecodeResult::kFailed || stream.data.empty()) continue;
    streams.push_back(std::move(stream));
  }
  return streams;
}

bool IsPdfImageStream(std::string_view dict) {
  // Expects a dictionary that is already lower-cased; "/Subtype/Image" as written in a file would
  // not match.
  return Contains(dict, "/subtype/image") || Contains(dict, "/subtype /image");
}

bool IsPdfFontOrMetadataStream(std::string_view dict) {
  // Also true for images, so a caller that treats images separately has to test IsPdfImageStream
  // first, as ParsePdf does.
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
  // These are bare substring tests and "BT" can turn up in other data, so ParsePdf asks only after
  // images, fonts, metadata and character maps have been sorted out.
  return Contains(data, " Tj") || Contains(data, "\nTj") || Contains(data, " TJ") ||
         Contains(data, "\nTJ") || Contains(data, " T*") || Contains(data, "BT");
}

std::string CollapseWhitespaceRuns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    // A zero byte does not end a run: white space on both sides of it still merges into one
    // character.
    if (c == '\0') continue;
    if (IsPdfWhitespace(c)) {
      const bool line = c == '\n' || c == '\r';
      if (!in_run) {
        out.push_back(line ? '\n' : ' ');
      } else if (line) {
        // The last output byte is the run's own character, so it can be upgraded in place: "a \r\n
        // b" first yields a space, which the CR turns into a line feed, giving "a\nb".
        out.back() = '\n';
      }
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
    // The list order matters: with "SimHei" taken out before "SimHeiRegular", a stray "Regular"
    // would stay in the text.
    if (out.find(noise) == std::string::npos) continue;
    out = RemoveAll(out, noise);
  }
  // Cutting a string out can join the white space around it: "a SimHei b" becomes "a", two spaces
  // and "b" until this pass merges them.
  return CollapseWhitespaceRuns(out);
}

KnowledgeStatusOr<ParsedDocument> ParsePdf(const std::string& bytes,
                                           const DocumentParseOptions* options) {
  if (bytes.size() < kMinPdfBytes || bytes.compare(0, 5, "%PDF-") != 0) return Fail(kNoHeader);
  const std::string probe = LowerAscii(std::string_view(bytes).substr(0, kEncryptProbeBytes));
  if (Contains(probe, "/encrypt")) return Fail(kEncrypted);

  InflateBudget inflate = InflateBudget::ForFile(bytes.size());
  auto too_large = [&inflate]() {
    return Fail(inflate.stream_too_large ? kStreamTooLarge : kInflateBomb);
  };
  const std::vector<PdfStreamSpan> spans = FindPdfStreams(bytes);
  PdfObjectIndex index(bytes, inflate);
  ToUnicodeBudget budget = ToUnicodeBudget::ForDocument();
  PdfFontCatalog fonts(index, budget);

  // The single map of fonts that cannot be tied to their own: the maps that
  // fonts name come first, so that it holds them whatever their place in
  // the file; other map streams join it in file order.
  ToUnicodeMap map;
  std::unordered_set<uint32_t> maps_read;
  std::string data;
  for (uint32_t number : fonts.ToUnicodeObjects()) {
    // Remembering the number here also keeps the stream walk below from parsing the same map
    // again.
    if (!maps_read.insert(number).second) continue;
    if (index.StreamData(number, data) && IsToUnicodeCMapStream(data)) {
      ParseToUnicodeCMap(data, map, budget);
    }
    if (inflate.exceeded) return too_large();
  }

  // The allowance grows with the file: a 2 MiB PDF may yield up to 10 MiB of text.
  const uint64_t text_limit = kTextFloor + bytes.size();
  std::string buffer;
  std::string dict;
  std::vector<size_t> images;
  size_t content_streams = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const PdfStreamSpan& span = spans[i];
    dict = LowerAscii(
        std::string_view(bytes).substr(span.dict_begin, span.dict_end - span.dict_begin));
    if (IsPdfImageStream(dict)) {
      // Only the position in spans is kept; nothing is decoded until the OCR step asks for this
      // image.
      images.push_back(i);
      continue;
    }
    // Font programs are read only when a font needs its built-in encoding.
    if (IsPdfFontOrMetadataStream(dict)) continue;
    const PdfDecodeResult result = DecodePdfStream(
        dict, std::string_view(bytes).substr(span.data_begin, span.data_end - span.data_begin),
        inflate, data);
    if (result == PdfDecodeResult::kTooLarge) return too_large();
    if (result != PdfDecodeResult::kDecoded || data.empty()) continue;
    uint32_t object = 0;
    const bool known = index.ObjectAt(span.dict_begin, object);
    if (IsToUnicodeCMapStream(data)) {
      // A stream whose object number is unknown cannot be recognised as already read, so its map
      // is parsed regardless.
      if (!known || maps_read.insert(object).second) ParseToUnicodeCMap(data, map, budget);
      continue;
    }
    if (!IsPdfTextContentStream(data)) continue;
    // The catalog has to know which object's content comes next before the extractor uses it to
    // look up fonts.
    fonts.SelectContent(known, object);
    ExtractPdfContentText(data, map, &fonts, buffer);
    ++content_streams;
    // Looking up fonts can inflate further streams through the index, so the budget may run out
    // here although this stream decoded well.
    if (inflate.exceeded) return too_large();
    if (buffer.size() > text_limit) return Fail(kTextTooLarge);
  }
  data.clear();
  data.shrink_to_fit();
  // With no content stream recognised, the whole file is read as if it were one, with no object
  // selected for its fonts.
  if (content_streams == 0) {
    fonts.SelectContent(false, 0);
    ExtractPdfContentText(bytes, map, &fonts, buffer);
    if (buffer.size() > text_limit) return Fail(kTextTooLarge);
  }

  ParsedDocument document;
  document.text = CollapseCjkInterCharGaps(RemovePdfNoiseStrings(CollapseWhitespaceRuns(buffer)));
  buffer.clear();
  buffer.shrink_to_fit();
  document.content_type = "application/pdf";
  document.parser = map.empty() ? "pdf_native" : "pdf_native_tounicode";

  // Images are decoded only when the OCR step asks for them, one at a time.
  const PdfImageSource source = [&](size_t k, PdfStream& stream) {
    if (k >= images.size()) return false;
    PdfDecodeResult result = PdfDecodeResult::kFailed;
    stream = DecodedStream(bytes, spans[images[k]], inflate, result);
    if (result == PdfDecodeResult::kTooLarge || result == PdfDecodeResult::kFailed) {
      inflate.exceeded = false;  // an image too large for OCR is skipped, not fatal
      // An undecodable image is still answered with true and empty data, because false would tell
      // the OCR step that there are no more images.
      stream.data.clear();
    }
    if (Contains(stream.dict, "/indexed")) {
      const PdfStreamSpan& span = spans[images[k]];
      // The palette is read from the file's own bytes because stream.dict has lost its letter
      // case.
      stream.palette = IndexedPalette(
          index, std::string_view(bytes).substr(span.dict_begin, span.dict_end - span.dict_begin));
    }
    return true;
  };
  const DocumentParseOptions defaults;
  RunPdfOcrStep(source, options != nullptr ? *options : defaults, document);

  // Tested only after the OCR step, so that a scanned PDF whose text comes from its images alone
  // is accepted.
  if (!HasVisibleByte(document.text)) return Fail(kNoText);
  return KnowledgeStatusOr<ParsedDocument>::Ok(std::move(document));
}

}  // namespace vexa::modules::knowledge
