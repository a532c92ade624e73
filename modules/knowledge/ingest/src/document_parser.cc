/*
 * Picks one reader for a file's bytes and returns its text with a content type and a parser word.
 * The extension and the lower-cased MIME type are derived once, then tested in a fixed order:
 * legacy refusals, XLSX, PDF, DOCX, image, HTML, and plain text for the rest. The first match
 * wins, so reordering the tests changes results. The Office and PDF readers' results are passed
 * on, errors included, while the image, HTML and plain branches build a successful document here.
 */
#include "vexa/modules/knowledge/ingest/document_parser.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "src/document_readers.h"
#include "src/ocr_internal.h"
#include "src/parser_dispatch.h"

namespace vexa::modules::knowledge {

namespace {

constexpr const char* kLegacyWordMessage =
    "legacy .doc (OLE) not supported; save as .docx or convert to txt/md/html";
constexpr const char* kLegacyExcelMessage =
    "legacy Excel (.xls/.xlsb) not supported; save as .xlsx or export CSV";
constexpr const char* kOcrNotConfigured =
    "\n(OCR not configured; set assets.rapidocr_* or KORVEL_RAPIDOCR_*.)";
constexpr size_t kHtmlSniffBytes = 256;
// Must cover the longest prefix compared, "</script" with 8 characters; it also bounds the copying
// done at each '<'.
constexpr size_t kTagWindow = 16;

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through intact.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool Has(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

bool BeginsWith(const std::string& text, std::string_view what) {
  return text.compare(0, what.size(), what) == 0;
}

bool IsAnyOf(const std::string& ext, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), ext) != names.end();
}

bool IsZipSignature(const std::string& bytes) {
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') return false;
  // A zip begins with a local header (3), the end record of an empty archive (5) or a spanning
  // marker (7).
  return bytes[2] == 3 || bytes[2] == 5 || bytes[2] == 7;
}

bool HasImageSignature(const std::string& bytes) {
  if (bytes.size() >= 8) {
    if (BeginsWith(bytes, "\x89PNG") || BeginsWith(bytes, "\xFF\xD8\xFF") ||
        BeginsWith(bytes, "GIF") || BeginsWith(bytes, "BM")) {
      return true;
    }
  }
  // RIFF is a container shared with other formats such as WAV, so the form name at offset 8 must
  // match too.
  return bytes.size() >= 12 && BeginsWith(bytes, "RIFF") && bytes.compare(8, 4, "WEBP") == 0;
}

KnowledgeStatusOr<ParsedDocument> Refuse(const char* message) {
  return KnowledgeStatusOr<ParsedDocument>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kUnimplemented, message));
}

ParsedDocument Parsed(std::string text, std::string content_type, const char* parser) {
  ParsedDocument doc;
  doc.text = std::move(text);
  doc.content_type = std::move(content_type);
  doc.parser = parser;
  return doc;
}

std::string ContentTypeOr(const std::string& mime, const char* fallback) {
  return mime.empty() ? std::string(fallback) : mime;
}

const char* PlainContentType(const std::string& ext) {
  if (ext == "md" || ext == "markdown") return "text/markdown";
  if (ext == "csv") return "text/csv";
  if (ext == "json") return "application/json";
  return "text/plain";
}

std::string ImageExtension(const std::string& ext) {
  if (ext.empty()) return ".png";
  if (ext == "jpeg") return ".jpg";
  return "." + ext;
}

ParsedDocument ParseImage(const std::string& bytes, const std::string& file_name,
                          const std::string& ext, const std::string& mime,
                          const DocumentParseOptions* options) {
  // A name ending in a slash has an empty base name, hence the second fallback below.
  std::string label = BaseNameOf(file_name.empty() ? std::string("image") : file_name);
  if (label.empty()) label = "image";
  const DocumentParseOptions defaults;
  const DocumentParseOptions& ocr = options != nullptr ? *options : defaults;
  const std::string content_type = ContentTypeOr(mime, "image/*");
  const KrOcrOptions ocr_options = OcrOptionsFrom(ocr);
  // Null pointers, because only the yes or no is needed here.
  if (!ocr.enabled || !KrOcrAssetsReady(ocr_options, nullptr, nullptr)) {
    return Parsed("[image] " + label + kOcrNotConfigured, content_type, "image_stub");
  }
  KrOcrResult recognised = KrOcrRecognizeBytes(bytes, ImageExtension(ext), ocr_options, 0);
  // A failed recognition still yields a document; the parser word tells it apart from the stub and
  // from success.
  if (!recognised.ok) {
    return Parsed("[image] " + label + "\n(OCR failed: " + recognised.error + ")", content_type,
                  "image_ocr_failed");
  }
  ParsedDocument doc =
      Parsed("[image] " + label + "\n\n" + recognised.text, content_type, "image_ocr_rapidocr");
  doc.regions = std::move(recognised.regions);
  return doc;
}

// Writes the entity starting at html[i] and returns its length, or 0 when
// it is not one of the four decoded ones.
size_t DecodeEntity(const std::string& html, size_t i, std::string& out) {
  static constexpr std::array<std::pair<std::string_view, char>, 4> kEntities = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&nbsp;", ' '}}};
  for (const auto& [entity, c] : kEntities) {
    // The match is case-sensitive, and an entity cut off by the end of the text does not match.
    if (html.compare(i, entity.size(), entity) == 0) {
      out += c;
      return entity.size();
    }
  }
  return 0;
}

}  // namespace

std::string BaseNameOf(const std::string& file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

std::string ExtensionOf(const std::string& file_name) {
  const std::string base = BaseNameOf(file_name);
  // The directory part is already gone, so "v1.2/readme" has no extension; "a.tar.GZ" gives "gz",
  // and "name." gives an empty one.
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return AsciiLower(base.substr(dot + 1));
}

bool IsLegacyWord(const std::string& lm, const std::string& ext) {
  // A sign of the newer format outweighs the legacy one: "docx" sent with an msword MIME type is
  // not refused.
  return (ext == "doc" || Has(lm, "msword")) && !(ext == "docx" || Has(lm, "wordprocessingml"));
}

bool IsLegacyExcel(const std::string& lm, const std::string& ext) {
  // These extensions decide alone, whatever the MIME type; below, ms-excel counts only when
  // nothing points to the newer format.
  if (ext == "xls" || ext == "xlsb") return true;
  return Has(lm, "ms-excel") && !Has(lm, "spreadsheetml") && ext != "xlsx" && ext != "xlsm";
}

bool LooksLikeDocx(const std::string& lm, const std::string& ext, const std::string& bytes) {
  return ext == "docx" || Has(lm, "wordprocessingml") ||
         (Has(lm, "officedocument") && IsZipSignature(bytes));
}

bool LooksLikeImage(const std::string& lm, const std::string& ext, const std::string& bytes) {
  return BeginsWith(lm, "image/") ||
         IsAnyOf(ext, {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff"}) ||
         HasImageSignature(bytes);
}

bool LooksLikeHtml(const std::string& lm, const std::string& ext, const std::string& bytes) {
  if (Has(lm, "html") || ext == "html" || ext == "htm") return true;
  const std::string head = AsciiLower(bytes.substr(0, kHtmlSniffBytes));
  return Has(head, "<html") || Has(head, "<!doctype html");
}

KnowledgeStatusOr<ParsedDocument> ParseDocumentBytes(const std::string& bytes,
                                                     const std::string& file_name,
                                                     const std::string& mime,
                                                     const DocumentParseOptions* options) {
  using Result = KnowledgeStatusOr<ParsedDocument>;
  const std::string ext = ExtensionOf(file_name);
  const std::string lm = AsciiLower(mime);
  // Refused first, since binary legacy files could otherwise fall through to the plain text
  // branch.
  if (IsLegacyWord(lm, ext)) return Refuse(kLegacyWordMessage);
  if (IsLegacyExcel(lm, ext)) return Refuse(kLegacyExcelMessage);
  // Stands before the DOCX test, which would also accept a zip with a spreadsheet's
  // "officedocument" MIME type. The archive is opened only when the name has no extension and the
  // MIME type has not decided.
  if (ext == "xlsx" || ext == "xlsm" || Has(lm, "spreadsheetml") ||
      (ext.empty() && ZipHasEntry(bytes, "xl/workbook.xml"))) {
    return ParseXlsx(bytes);
  }
  // The leading bytes suffice, so a PDF named "scan.png" is read as a PDF, not as an image.
  if (Has(lm, "pdf") || ext == "pdf" || (bytes.size() >= 5 && BeginsWith(bytes, "%PDF-"))) {
    return ParsePdf(bytes, options);
  }
  if (LooksLikeDocx(lm, ext, bytes)) return ParseDocx(bytes);
  if (LooksLikeImage(lm, ext, bytes)) {
    return Result::Ok(ParseImage(bytes, file_name, ext, mime, options));
  }
  if (LooksLikeHtml(lm, ext, bytes)) {
    return Result::Ok(Parsed(StripHtmlTags(bytes), ContentTypeOr(mime, "text/html"), "html_strip"));
  }
  return Result::Ok(Parsed(bytes, ContentTypeOr(mime, PlainContentType(ext)), "plain"));
}

std::string StripHtmlTags(std::string html) {
  std::string out;
  // The output never outgrows the input: tags vanish and each entity shrinks to one character.
  out.reserve(html.size());
  bool in_tag = false;
  // Outlives the '>' of the opening tag and ends only at a closing script or style tag, which
  // hides the content between them.
  bool skipping = false;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<') {
      const std::string window = AsciiLower(html.substr(i, kTagWindow));
      if (BeginsWith(window, "<script") || BeginsWith(window, "<style")) {
        skipping = true;
      } else if (BeginsWith(window, "</script") || BeginsWith(window, "</style")) {
        skipping = false;
      }
      in_tag = true;
      continue;
    }
    if (c == '>') {
      in_tag = false;
      continue;
    }
    if (in_tag || skipping) continue;
    if (c == '&') {
      const size_t length = DecodeEntity(html, i, out);
      if (length > 0) {
        // The loop adds the last step: for "&lt;" i moves by 3, then 1. The decoded '<' goes only
        // to out and is not scanned again, so it opens no tag, and "&amp;lt;" becomes "&lt;".
        i += length - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace vexa::modules::knowledge
