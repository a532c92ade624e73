/*
 * Checks how ParseDocumentBytes picks a parser from a document's bytes, name and MIME type, and
 * what text, content type or error comes back. One large table feeds rows to the same call, while
 * ExtensionOf and StripHtmlTags are also tested on their own. The shared constants hold sample
 * bytes and exact messages, so a reworded message has to be changed here too. The tests share no
 * changing state and can run in any order.
 */
#include "vexa/modules/knowledge/ingest/document_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/parser_dispatch.h"
#include "tests/zip_builder.h"

namespace vexa::modules::knowledge {
namespace {

const std::string kDocxMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const std::string kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
const std::string kPptxMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
// Starts with the zip signature but is no archive, which separates a look at the first bytes from
// a real read of the archive.
const std::string kZip = std::string("PK\x03\x04", 4) + "rest of an archive";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
const std::string kNoWorkbook = "xlsx: missing xl/workbook.xml";
const std::string kPdfNoText =
    "pdf: no extractable text (scanned/image-only or missing ToUnicode); enable OCR assets or "
    "convert to txt/md / content_override";
// A readable archive without word/document.xml. With a .pptx name and MIME it gets past the
// invalid-archive error and fails at the missing part instead.
const std::string kPptxZip = zip_testing::BuildZip({{"ppt/presentation.xml", "<p:presentation/>"}});
const std::string kDocxZip = zip_testing::BuildZip(
    {{"word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:p><w:t>Hi</w:t></w:p></w:document>"}});
// One named sheet with one cell. The row without a name or MIME expects it to be recognised from
// the archive's contents alone.
const std::string kXlsxZip = zip_testing::BuildZip(
    {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\"/></sheets></workbook>"},
     {"xl/worksheets/sheet1.xml",
      "<worksheet><sheetData><row><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"}});
// The leading word "legacy" matters: the table test picks the expected error code by that prefix.
const std::string kLegacyWord =
    "legacy .doc (OLE) not supported; save as .docx or convert to txt/md/html";
const std::string kLegacyExcel =
    "legacy Excel (.xls/.xlsb) not supported; save as .xlsx or export CSV";

struct DispatchCase {
  // Fields follow the table's order; ParseDocumentBytes takes the bytes first, then the name and
  // the MIME type.
  std::string name;
  std::string mime;
  std::string bytes;
  // A parser word on success, or the failure message.
  std::string outcome;
  // A MIME type given by the caller comes back in its own letter case, as in text/HTML, although
  // the choice of parser ignores case.
  std::string content_type;  // checked on success
};

TEST(ParseDocumentBytesTest, DispatchTable) {
  const std::vector<DispatchCase> cases = {
      // Legacy refusals, with the MIME overriding the extension.
      {"report.doc", "", "x", kLegacyWord, ""},
      {"report.doc", kDocxMime, "x", "zip: invalid archive", ""},
      {"x.bin", "application/msword", "x", kLegacyWord, ""},
      {"Data.XLS", "", "x", kLegacyExcel, ""},
      {"data.xls", kXlsxMime, "x", kLegacyExcel, ""},
      {"data.xlsb", "", "x", kLegacyExcel, ""},
      {"x.bin", "application/vnd.ms-excel", "x", kLegacyExcel, ""},
      {"data.xlsx", "application/vnd.ms-excel", "x", kNoWorkbook, ""},
      // The readers' own errors: such files never fall through to plain text.
      {"book.xlsm", "", "x", kNoWorkbook, ""},
      {"", kXlsxMime, "x", kNoWorkbook, ""},
      {"notes.txt", "", "%PDF-1.7 body", kPdfNoText, ""},
      {"scan.pdf", "image/png", kPng, "pdf: missing %PDF header", ""},
      {"x", "Application/PDF", "x", "pdf: missing %PDF header", ""},
      {"REPORT.DOCX", "", "x", "zip: invalid archive", ""},
      {"deck.pptx", kPptxMime, kZip, "zip: invalid archive", ""},
      {"deck.pptx", kPptxMime, kPptxZip, "zip: missing word/document.xml", ""},
      // Known by their content without a name.
      {"", "", kDocxZip, "plain", "text/plain"},
      {"", "", kXlsxZip, "xlsx_native", kXlsxMime},
      {"report", kDocxMime, kDocxZip, "docx_native", kDocxMime},
      // A zip with no hint besides its signature is not a Word file.
      {"", "", kZip, "plain", "text/plain"},
      {"deck", kPptxMime, "not a zip", "plain", kPptxMime},
      // Images: without the OCR program the stub text.
      {"photo.png", "", "x", "image_stub", "image/*"},
      {"p.JPEG", "", "x", "image_stub", "image/*"},
      {"noext", "Image/Webp", "x", "image_stub", "Image/Webp"},
      {"", "", kPng, "image_stub", "image/*"},
      {"", "", std::string("\xFF\xD8\xFF\xE0....", 8), "image_stub", "image/*"},
      {"", "", "GIF89a..", "image_stub", "image/*"},
      {"", "", "BM......", "image_stub", "image/*"},
      {"", "", "BM.....", "plain", "text/plain"},  // too short for a signature
      {"", "", "RIFF....WEBPVP8 ", "image_stub", "image/*"},
      // HTML by MIME, extension or a tag near the start.
      {"page.htm", "", "<p>a</p>", "html_strip", "text/html"},
      {"x", "text/HTML", "<p>a</p>", "html_strip", "text/HTML"},
      {"x.txt", "", "<!DOCTYPE HTML><p>a</p>", "html_strip", "text/html"},
      {"x.txt", "", std::string(300, ' ') + "<html>", "plain", "text/plain"},
      // Everything else is plain text, typed by extension or the caller.
      {"a.md", "", "# t", "plain", "text/markdown"},
      {"a.markdown", "", "# t", "plain", "text/markdown"},
      {"dir/t.CSV", "", "a,b", "plain", "text/csv"},
      {"C:\\x\\d.json", "", "{}", "plain", "application/json"},
      {"a.md", "Text/X-Custom", "# t", "plain", "Text/X-Custom"},
      {"dir.md/readme", "", "t", "plain", "text/plain"},
  };
  for (const DispatchCase& c : cases) {
    // The trace is attached to each failed expectation of the row, so the checks below need no
    // message of their own.
    SCOPED_TRACE(c.name + " | " + c.mime);
    // No options are passed; an image must then still succeed, with the stub parser.
    auto result = ParseDocumentBytes(c.bytes, c.name, c.mime, nullptr);
    // The outcome field works both ways: if a row that expects "plain" fails to parse, its error
    // message is compared with that word and the mismatch is reported.
    if (!result.ok()) {
      EXPECT_EQ(result.error.message, c.outcome);
      // Only the legacy formats are refused outright; the readers answer
      // bad input as invalid.
      EXPECT_EQ(result.error.code, c.outcome.rfind("legacy", 0) == 0
                                       ? KnowledgeErrorCode::kUnimplemented
                                       : KnowledgeErrorCode::kInvalidArgument);
      // The same bytes would fail the same way again, so no failure here may be marked retryable.
      EXPECT_FALSE(result.error.retryable);
      continue;
    }
    EXPECT_EQ(result.value.parser, c.outcome);
    EXPECT_EQ(result.value.content_type, c.content_type);
    // Image rows get the stub text without any recognition, so they have no regions either.
    EXPECT_TRUE(result.value.regions.empty());
  }
}

TEST(ParseDocumentBytesTest, PlainBytesStayUnchanged) {
  // The length is explicit because the text holds a NUL byte; without it the string would end
  // after four bytes. The byte 0xE9 is not valid UTF-8 here and the line ends in CR LF, so
  // re-encoding or newline cleanup would show.
  const std::string bytes = std::string("caf\xE9\0 line\r\n", 12);
  auto result = ParseDocumentBytes(bytes, "latin1.txt", "", nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value.text, bytes);
}

TEST(ParseDocumentBytesTest, ImageLabels) {
  DocumentParseOptions disabled;
  disabled.enabled = false;
  const std::string note = "\n(OCR not configured; set assets.rapidocr_* or KORVEL_RAPIDOCR_*.)";
  // The label is what follows the last slash or backslash. After dir/sub/ nothing is left, so the
  // word "image" is used, as for an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.png", "photo.png"},
      {"C:\\pics\\scan.JPG", "scan.JPG"},
      {"dir/sub/", "image"},
      {"", "image"},
  };
  for (const auto& [name, label] : cases) {
    // Both casts are there to give the braced list a single element type; a bare nullptr beside a
    // pointer would not let the compiler deduce one.
    for (const DocumentParseOptions* options :
         {static_cast<const DocumentParseOptions*>(nullptr),
          static_cast<const DocumentParseOptions*>(&disabled)}) {
      // The PNG signature makes these images even where the name is empty or has no extension.
      auto result = ParseDocumentBytes(kPng, name, "", options);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value.text, "[image] " + label + note) << name;
      EXPECT_EQ(result.value.parser, "image_stub");
    }
  }
}

TEST(ParseDocumentBytesTest, ExtensionOfLowersTheLastSuffix) {
  // Only a dot in the last path component counts, so dir.d/file has no extension. Lowercasing
  // touches ASCII letters alone: the bytes C3 89, an accented capital in UTF-8, come back as they
  // are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.TXT", "txt"},
      {"archive.tar.GZ", "gz"},
      {"noext", ""},
      {"dir.d/file", ""},
      {"C:\\a.b\\c.Md", "md"},
      {"trailing.", ""},
      {"\xC3\x89T\xC3\x89.PDF", "pdf"},
      {"x.\xC3\x89", "\xC3\x89"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(ExtensionOf(name), ext) << name;
}

TEST(StripHtmlTagsTest, Cases) {
  // Text between a less-than sign and the next greater-than sign goes, even in prose: "a < b and c
  // > d" keeps just its outer parts and two spaces. Script and style elements go with their
  // content, and an unclosed tag drops the rest of the input. Entities are decoded in one pass, so
  // a decoded ampersand never starts a second entity.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"a < b and c > d", "a  d"},
      {"x<script>var a = '<b>';</script>y", "xy"},
      {"x<STYLE type=\"t\">p{}</Style>y", "xy"},
      {"<script>a</script><p>after</p>", "after"},
      {"&amp;&lt;&gt;&nbsp;|", "&<> |"},
      {"&amp;lt; stays one level", "&lt; stays one level"},
      {"&reg; &copy &", "&reg; &copy &"},
      {"<a href=\"&amp;\">link</a>", "link"},
      {"  spaced\n\n  out  ", "  spaced\n\n  out  "},
      {"unclosed <tag and text", "unclosed "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripHtmlTags(in), out) << in;
}

TEST(StripHtmlTagsTest, HtmlDocumentsAreStripped) {
  // Runs the stripper through the parser's entry point. The eacute entity is not among those
  // decoded and stays as written, while the ampersand entity becomes one character.
  auto result =
      ParseDocumentBytes("<html><body>Caf&eacute; &amp; tea</body></html>", "p.html", "", nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value.text, "Caf&eacute; & tea");
}

}  // namespace
}  // namespace vexa::modules::knowledge
