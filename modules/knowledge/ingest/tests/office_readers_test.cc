/*
 * Checks the ZIP, DOCX and XLSX readers by building small archives in memory and comparing the
 * extracted text, or the exact error message, with literals. The string builders nest: text goes
 * into runs, paragraphs or cells, those into a document body or sheet, and that XML into an
 * archive from BuildZip, which a reader then parses. Cell-level cases skip the archive and hand
 * the sheet XML straight to RenderSheetText. The reader limits are the one setting that outlives a
 * call, so a test that lowers them first declares a guard that puts the defaults back. Expected
 * texts are compared byte for byte, so a change in spacing or blank lines in a reader shows up
 * here.
 */
#include "src/office_readers.h"

#include <gtest/gtest.h>

#include <iostream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "src/document_readers.h"
#include "src/reader_limits.h"
#include "tests/peak_memory.h"
#include "tests/zip_builder.h"

namespace vexa::modules::knowledge {
namespace {

using zip_testing::BuildZip;
using zip_testing::ZipEntry;
using C = KnowledgeErrorCode;

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The body is pasted in unescaped, so a caller can pass any markup but must write entities itself.
std::string DocumentXml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document " + kW + "><w:body>" + body +
         "</w:body></w:document>";
}

// The smallest package the DOCX cases use: a stub content-types part and the document part. The
// XML is stored as given, which lets the failure cases pass broken or empty text.
std::string Docx(const std::string& document_xml) {
  return BuildZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document_xml}});
}

// A paragraph adds one newline after its text, so P(R("A")) is expected to read back as "A\n" and
// an empty paragraph as a bare "\n".
std::string P(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }
std::string R(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

// Restores the default limits when a test that lowered them ends.
struct LimitsGuard {
  // Runs on every exit from the test's scope, also when a failed ASSERT returns early, so lowered
  // limits don't leak into later tests.
  ~LimitsGuard() { SetReaderLimitsForTesting(ReaderLimits{}); }
};

// Checks the whole error contract: code, exact message and not retryable. The ASSERT returns from
// this helper only, so the calling test goes on to its next case.
void ExpectError(const KnowledgeStatusOr<ParsedDocument>& result, const std::string& message) {
  ASSERT_FALSE(result.ok()) << result.value.text.substr(0, 200);
  EXPECT_EQ(result.error.code, C::kInvalidArgument);
  EXPECT_EQ(result.error.message, message);
  EXPECT_FALSE(result.error.retryable);
}

TEST(ZipTest, ReadsEntriesAndReportsErrors) {
  // Covers deflated, stored and empty entries; the third field, when false, keeps the bytes
  // uncompressed.
  const std::string archive = BuildZip({{"a.txt", "alpha"},
                                        {"dir/b.bin", std::string(20000, 'b')},
                                        {"stored.txt", "kept as is", false},
                                        {"empty.txt", ""}});
  auto a = ReadZipEntry(archive, "a.txt");
  ASSERT_TRUE(a.ok()) << a.error.message;
  EXPECT_EQ(a.value, "alpha");
  EXPECT_EQ(ReadZipEntry(archive, "dir/b.bin").value, std::string(20000, 'b'));
  EXPECT_EQ(ReadZipEntry(archive, "stored.txt").value, "kept as is");
  // An empty entry is a success with an empty value, so ok() is what tells it from a failed read.
  auto empty = ReadZipEntry(archive, "empty.txt");
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");

  struct Case {
    std::string bytes;
    std::string entry;
    std::string message;
  };
  // Half an archive is invalid because a ZIP's directory sits at its end. Names must match in full
  // and in case: "A.txt" does not find "a.txt", and "b.bin" does not find "dir/b.bin".
  const std::vector<Case> cases = {
      {"x", "a.txt", "zip: invalid archive"},
      {"", "a.txt", "zip: invalid archive"},
      {archive.substr(0, archive.size() / 2), "a.txt", "zip: invalid archive"},
      {archive, "A.txt", "zip: missing A.txt"},
      {archive, "b.bin", "zip: missing b.bin"},
  };
  for (const Case& c : cases) {
    auto result = ReadZipEntry(c.bytes, c.entry);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error.code, C::kInvalidArgument);
    EXPECT_EQ(result.error.message, c.message);
  }
  // This lookup has no error channel: a broken or empty archive simply answers false, even when it
  // starts with a ZIP signature. "dir/" is false because the archive lists only the file below it,
  // not the folder.
  EXPECT_TRUE(ZipHasEntry(archive, "dir/b.bin"));
  EXPECT_FALSE(ZipHasEntry(archive, "dir/"));
  EXPECT_FALSE(ZipHasEntry("PK\x03\x04 not really", "a.txt"));
  EXPECT_FALSE(ZipHasEntry("", "a.txt"));
}

TEST(ZipTest, CorruptDataFailsTheRead) {
  std::string archive = BuildZip({{"a.txt", std::string(50000, 'q') + "tail"}});
  // Flip bytes inside the compressed data (after the 30-byte local header
  // and the name), leaving the directory intact.
  for (size_t i = 40; i < 60; ++i) archive[i] = static_cast<char>(archive[i] ^ 0x5A);
  // The entry is still found, since the directory is untouched, so the failure has to come from
  // reading the data and not from opening the archive.
  auto result = ReadZipEntry(archive, "a.txt");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error.message, "zip: read entry failed");
}

TEST(ZipTest, ADeclaredSizeThatLiesNeverOverreads) {
  // The fourth field replaces the size recorded for the ten stored bytes: too small, zero, too
  // large and close to 4 GiB.
  for (uint32_t declared : {3u, 0u, 100u, 0xFFFFFFF0u}) {
    const std::string archive = BuildZip({{"a.txt", "0123456789", false, declared}});
    auto result = ReadZipEntry(archive, "a.txt");
    // Either outcome is accepted, an error or a value, but a value may not be longer than the ten
    // bytes that exist.
    if (result.ok()) {
      EXPECT_LE(result.value.size(), 10u) << declared;
    }
  }
}

TEST(ZipTest, EntriesOverTheBoundFail) {
  // 100 MiB of zeros deflate to about 100 KiB.
  const std::string bomb = BuildZip({{"word/document.xml", std::string(100u << 20, '\0')}});
  // Shows that the archive itself is small, so the error below comes from the unpacked size and
  // not from the size of the file.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto read = ReadZipEntry(bomb, "word/document.xml");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error.message, "zip: entry too large: word/document.xml");
  // ParseDocx hands the ZIP error on unchanged, without a "docx:" prefix.
  ExpectError(ParseDocx(bomb), "zip: entry too large: word/document.xml");

  // Declared before the limits are lowered, so there is no point at which an early return would
  // leave them low.
  LimitsGuard guard;
  ReaderLimits limits;
  limits.zip_entry_bytes = 1000;
  SetReaderLimitsForTesting(limits);
  // The cell text alone is 2000 bytes, twice the lowered bound, while the workbook part stays
  // below it. The error therefore names the sheet.
  const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" +
      std::string(2000, 'x') + "</t></is></c></row></sheetData></worksheet>";
  const std::string xlsx = BuildZip({{"xl/workbook.xml",
                                      "<workbook><sheets><sheet name=\"S\"/>"
                                      "</sheets></workbook>"},
                                     {"xl/worksheets/sheet1.xml", sheet}});
  ExpectError(ParseXlsx(xlsx), "zip: entry too large: xl/worksheets/sheet1.xml");
  // The bound is inclusive: an entry of exactly 1000 bytes still reads under a limit of 1000.
  EXPECT_EQ(ReadZipEntry(BuildZip({{"a", std::string(1000, 'a')}}), "a").value.size(), 1000u);
}

TEST(DocxTest, TextTable) {
  struct Case {
    const char* what;
    std::string body;
    std::string text;
  };
  // Each cell's paragraph ends its own line and each row adds one more newline, so the row A, B
  // gives "A\nB\n" and then "\n".
  const std::string table = "<w:tbl><w:tr><w:tc>" + P(R("A")) + "</w:tc><w:tc>" + P(R("B")) +
                            "</w:tc></w:tr><w:tr><w:tc>" + P(R("C")) + "</w:tc><w:tc>" + P(R("D")) +
                            "</w:tc></w:tr></w:tbl>";
  // Elements are matched by local name and in exact case, so <p> works without a prefix while
  // <w:P> is ignored. Runs join with nothing between them: "thr" and "ee" become "three", and the
  // space between "bold" and "normal" survives only because a run of its own holds it. Leading
  // spaces and trailing blank lines are kept.
  const std::vector<Case> cases = {
      {"table", table, "A\nB\n\nC\nD\n\n"},
      {"break, tab, split word",
       P("<w:r><w:t>one</w:t><w:br/><w:t>two</w:t><w:tab/></w:r>" + R("thr") + R("ee")),
       "one\ntwo\tthree\n"},
      {"carriage return element", P("<w:r><w:t>a</w:t><w:cr/><w:t>b</w:t></w:r>"), "a\nb\n"},
      {"a space run between formatted words",
       P("<w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r><w:r><w:t xml:space=\"preserve\"> "
         "</w:t></w:r>" +
         R("normal")),
       "bold normal\n"},
      {"deleted text and field codes add nothing",
       P(R("kept") + "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
                     "<w:r><w:instrText>PAGE</w:instrText></w:r>"),
       "kept\n"},
      {"names by their local part", "<p><r><t>plain</t></r></p>", "plain\n"},
      {"upper-case names are other elements", "<w:P><w:T>x</w:T></w:P><w:p><w:t>y</w:t></w:p>",
       "y\n"},
      {"untrimmed", P(R("  lead")) + "<w:p/>", "  lead\n\n"},
  };
  for (const Case& c : cases) {
    auto result = ParseDocx(Docx(DocumentXml(c.body)));
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error.message;
    EXPECT_EQ(result.value.text, c.text) << c.what;
    EXPECT_EQ(result.value.parser, "docx_native");
    EXPECT_EQ(result.value.content_type,
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_TRUE(result.value.regions.empty());
  }
}

TEST(DocxTest, BadInputTable) {
  // Builds UTF-16 little-endian by hand: the byte order mark, then a zero byte after each
  // character, which is right only for ASCII. The XML declaration inside still says UTF-8, so the
  // reader has to let the byte order mark win.
  std::string utf16 = "\xFF\xFE";
  for (char c : DocumentXml(P(R("wide")))) {
    utf16 += c;
    utf16 += '\0';
  }
  // A million nested elements. A walk that recursed once per level would risk running out of
  // stack, so this case guards the reader's handling of depth.
  std::string deep = "<w:document " + kW + ">";
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  deep += "<w:t>deep</w:t>";
  for (int i = 0; i < 1000000; ++i) deep += "</a>";
  deep += "</w:document>";

  auto wide = ParseDocx(Docx(utf16.substr(0, utf16.size())));
  ASSERT_TRUE(wide.ok()) << wide.error.message;
  EXPECT_EQ(wide.value.text, "wide\n");
  auto nested = ParseDocx(Docx(deep));
  ASSERT_TRUE(nested.ok()) << nested.error.message;
  // No newline follows, because the text sits outside any paragraph.
  EXPECT_EQ(nested.value.text, "deep");

  struct Case {
    std::string bytes;
    std::string message;
  };
  // Part names are case-sensitive, so "Word/document.xml" counts as missing. Blanks and paragraph
  // newlines alone are not text, and neither are characters placed directly in a paragraph outside
  // <w:t>; both end in the "no extractable text" error rather than an empty success.
  const std::vector<Case> cases = {
      {"x", "zip: invalid archive"},
      {BuildZip({{"Word/document.xml", DocumentXml(P(R("x")))}}), "zip: missing word/document.xml"},
      {BuildZip({{"ppt/presentation.xml", "<p/>"}}), "zip: missing word/document.xml"},
      {Docx("<w:document><w:p>"), "docx: bad document.xml"},
      {Docx("just text"), "docx: bad document.xml"},
      {Docx(""), "docx: bad document.xml"},
      {Docx(DocumentXml("<w:p/><w:p><w:r><w:t> \t</w:t></w:r></w:p>")),
       "docx: no extractable text in document.xml"},
      {Docx(DocumentXml("<w:p>text outside t</w:p>")), "docx: no extractable text in document.xml"},
  };
  for (const Case& c : cases) ExpectError(ParseDocx(c.bytes), c.message);
}

// --- XLSX ------------------------------------------------------------------

std::string Sheet(const std::string& rows) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         rows + "</sheetData></worksheet>";
}

// Leaves the t attribute out when type is empty, which makes the value literal text. The value
// always goes into <v>, so inline strings, which need <is>, are written out by hand or come from
// OneCellSheet.
std::string Cell(const std::string& ref, const std::string& value, const std::string& type = "") {
  return "<c r=\"" + ref + "\"" + (type.empty() ? "" : " t=\"" + type + "\"") + "><v>" + value +
         "</v></c>";
}

// Renders one sheet named "S", which is why the expected texts start with "## S". It also checks
// the running total: starting from 0, it must end equal to the length of the returned text.
std::string Render(const std::string& rows, const std::vector<std::string>& shared = {}) {
  size_t total = 0;
  const std::string text = RenderSheetText("S", Sheet(rows), shared, total);
  EXPECT_EQ(total, text.size());
  return text;
}

std::string Workbook(const std::string& sheets) {
  return "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<sheets>" +
         sheets + "</sheets></workbook>";
}

std::string OneCellSheet(const std::string& text) {
  // An inline string keeps the cell independent of a shared strings part, so an archive needs only
  // the workbook and the sheet.
  return Sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>");
}

TEST(XlsxTest, SalesExampleByteForByte) {
  const std::vector<std::string> shared = {"Item", "Qty", "Pen"};
  // Cells of type "s" hold an index into the shared strings: 0 is Item, 1 is Qty, 2 is Pen. B2 has
  // no type, so its 3 is the number itself and not an index.
  const std::string sheet =
      Sheet("<row r=\"1\">" + Cell("A1", "0", "s") + Cell("B1", "1", "s") + "</row><row r=\"2\">" +
            Cell("A2", "2", "s") + Cell("B2", "3") + "</row>");
  // The second string is split into two runs, "Q" and "ty", which have to be joined and still
  // count as one entry; otherwise index 2 would no longer be Pen.
  const std::string sst =
      "<sst><si><t>Item</t></si><si><r><t>Q</t></r><r><t>ty</t></r></si><si><t>Pen</t></si></sst>";
  const std::string xlsx =
      BuildZip({{"xl/workbook.xml", Workbook("<sheet name=\"Sales\" r:id=\"rId1\"/>")},
                {"xl/_rels/workbook.xml.rels",
                 "<Relationships><Relationship Id=\"rId1\" "
                 "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                {"xl/sharedStrings.xml", sst},
                {"xl/worksheets/sheet1.xml", sheet}});
  auto result = ParseXlsx(xlsx);
  ASSERT_TRUE(result.ok()) << result.error.message;
  // The first row becomes the table header, followed by the separator line, and a blank line
  // closes the sheet.
  EXPECT_EQ(result.value.text, "## Sales\n\n| Item | Qty |\n| --- | --- |\n| Pen | 3 |\n\n");
  EXPECT_EQ(result.value.parser, "xlsx_native");
  EXPECT_EQ(result.value.content_type,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  (void)shared;
}

TEST(XlsxTest, CellTable) {
  // Index 4 is the last valid one. An index outside the list leaves the cell's own text in place.
  // The 20-digit case is 2^64 + 1, which would wrap to 1 and print "one" if the parser did not
  // notice the overflow.
  const std::vector<std::string> shared = {"zero", "one", "two", "three", "four"};
  std::string wide_q;
  std::string wide_r;
  // A to Q is 17 columns and A to R is 18, the two sides of the switch from a Markdown table to
  // tab-separated lines.
  for (char col = 'A'; col <= 'Q'; ++col) wide_q += Cell(std::string(1, col) + "1", "x");
  for (char col = 'A'; col <= 'R'; ++col) wide_r += Cell(std::string(1, col) + "1", "x");
  std::string q_line = "|";
  std::string q_sep = "|";
  for (int i = 0; i < 17; ++i) {
    q_line += " x |";
    q_sep += " --- |";
  }
  struct Case {
    // Labels a failure, and in the loop below also picks out the one case that is checked
    // differently, so renaming that case needs a change in both places.
    const char* what;
    std::string rows;
    // Holds the table only; the loop adds the heading before it and the closing newline after it.
    std::string text;
  };
  // Rows come out in sheet order and blank ones are dropped: with "b" in B1, spaces in A2 and "c"
  // in C3, two rows of three columns remain. Whitespace inside a cell collapses to single spaces
  // and pipes are escaped. A reference without a usable row number, such as "B" or "A0", takes the
  // row element's number. The grid ends at column BL (2 * 26 + 12 = 64) and row 5000, so BM1 and
  // A5001 are dropped.
  const std::vector<Case> cases = {
      {"shared index in range", "<row>" + Cell("A1", "4", "s") + "</row>", "| four |\n| --- |\n"},
      {"shared index 7 of 5", "<row>" + Cell("A1", "7", "s") + "</row>", "| 7 |\n| --- |\n"},
      {"shared index -1", "<row>" + Cell("A1", "-1", "s") + "</row>", "| -1 |\n| --- |\n"},
      {"shared index of 20 digits", "<row>" + Cell("A1", "18446744073709551617", "s") + "</row>",
       "| 18446744073709551617 |\n| --- |\n"},
      {"boolean",
       "<row>" + Cell("A1", "0", "b") + Cell("B1", "1", "b") + Cell("C1", "true", "b") + "</row>",
       "| FALSE | TRUE | TRUE |\n| --- | --- | --- |\n"},
      {"formula with its cached value", "<row><c r=\"A1\"><f>SUM(B1:B2)</f><v>42</v></c></row>",
       "| 42 |\n| --- |\n"},
      {"inline string with runs",
       "<row><c r=\"A1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>",
       "| inline |\n| --- |\n"},
      {"pipe and line break", "<row>" + Cell("A1", "a |\nb\t\tc ") + "</row>",
       "| a \\| b c |\n| --- |\n"},
      {"gaps and a blank row",
       "<row>" + Cell("B1", "b") + "</row><row>" + Cell("A2", "   ") + "</row><row>" +
           Cell("C3", "c") + "</row>",
       "|  | b |  |\n| --- | --- | --- |\n|  |  | c |\n"},
      {"column Q is Markdown", "<row>" + wide_q + "</row>", q_line + "\n" + q_sep + "\n"},
      {"column R is tab-separated", "<row>" + wide_r + "</row>",
       "x\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\tx\n"},
      {"row from the row element",
       "<row r=\"3\"><c r=\"B\"><v>b</v></c></row><row r=\"2\"><c r=\"A0\"><v>a</v></c></row>",
       "| a |  |\n| --- | --- |\n|  | b |\n"},
      {"lower-case letters", "<row>" + Cell("b2", "v") + "</row>", "|  | v |\n| --- | --- |\n"},
      {"later cell replaces", "<row>" + Cell("A1", "old") + Cell("A1", "new") + "</row>",
       "| new |\n| --- |\n"},
      {"beyond the grid dropped",
       "<row>" + Cell("A1", "in") + Cell("BM1", "col65") + Cell("A5001", "row5001") +
           Cell(std::string(30, 'Z') + "1", "30 letters") + Cell("A" + std::string(40, '9'), "40") +
           Cell("1", "no letters") + "</row>",
       "| in |\n| --- |\n"},
      {"last row and column inside", "<row>" + Cell("BL5000", "corner") + "</row>", ""},
  };
  for (const Case& c : cases) {
    const std::string text = Render(c.rows, shared);
    // The corner cell makes the row 64 columns wide, so only its presence at the end of a line is
    // checked and not the long run of empty cells before it.
    if (std::string(c.what) == "last row and column inside") {
      EXPECT_NE(text.find("corner\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(text, "## S\n\n" + c.text + "\n") << c.what;
  }
  size_t total = 0;
  // Empty, unclosed and rowless sheets give no text at all, not even the heading, and leave the
  // running total at 0.
  EXPECT_EQ(RenderSheetText("S", "", shared, total), "");
  EXPECT_EQ(RenderSheetText("S", "<worksheet>", shared, total), "");
  EXPECT_EQ(RenderSheetText("S", Sheet(""), shared, total), "");
  EXPECT_EQ(total, 0u);
}

// Cells written in less usual shapes: prefixed element names, attributes in
// any order, inline strings mixing plain and run texts, and values beside
// the part that the cell's type reads.
TEST(XlsxTest, CellShapeTable) {
  const std::vector<std::string> shared = {"zero", "one"};
  struct Case {
    const char* what;
    std::string rows;
    std::string text;
  };
  // Element names match by local part but attributes do not: x:r is not r, so that cell has no
  // column and is dropped. The attributes s and t2 must not be taken for t. An inline string
  // gathers its plain and run texts across both <is> elements, giving "abcd", and ignores <v>; for
  // other cells the first <v> counts, so 2 wins over 3.
  const std::vector<Case> cases = {
      {"prefixed names",
       "<x:row><x:c r=\"A1\" t=\"s\"><x:v>1</x:v></x:c><x:c r=\"B1\" "
       "t=\"inlineStr\"><x:is><x:t>in</x:t></x:is></x:c></x:row>",
       "| one | in |\n| --- | --- |\n"},
      {"type before reference", "<row><c t=\"s\" r=\"B1\"><v>0</v></c></row>",
       "|  | zero |\n| --- | --- |\n"},
      {"first of repeated attributes",
       "<row><c r=\"A1\" t=\"s\" s=\"2\" t2=\"b\"><v>1</v></c></row>", "| one |\n| --- |\n"},
      {"a prefixed reference leaves no column", "<row r=\"2\"><c x:r=\"C1\"><v>v</v></c></row>",
       ""},
      {"plain and run texts joined in order",
       "<row><c r=\"A1\" t=\"inlineStr\"><is><t>a</t><r><rPr/><t>b</t></r><t>c</t></is>"
       "<is><t>d</t></is></c></row>",
       "| abcd |\n| --- |\n"},
      {"inline string ignores a value", "<row><c r=\"A1\" t=\"inlineStr\"><v>no</v></c></row>", ""},
      {"first value wins", "<row><c r=\"A1\"><f>1+1</f><v>2</v><v>3</v></c></row>",
       "| 2 |\n| --- |\n"},
      {"text between children", "<row><c r=\"A1\">loose<v>7</v></c></row>", "| 7 |\n| --- |\n"},
  };
  for (const Case& c : cases) {
    const std::string text = Render(c.rows, shared);
    // An empty expectation means no output whatever, so the heading must be missing too.
    EXPECT_EQ(text, c.text.empty() ? "" : "## S\n\n" + c.text + "\n") << c.what;
  }
}

TEST(XlsxTest, SheetListAndRelationships) {
  // A plain target is resolved below xl/, one with a leading slash from the archive's root, and
  // "./" steps are removed. The id r5 appears twice and the later entry wins, so it leads to
  // xl/other/y.xml and not to the old sheet.
  const std::string rels =
      "<Relationships>"
      "<Relationship Id=\"r1\" Target=\"worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"r2\" Target=\"/xl/worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"r3\" Target=\"./worksheets/x.xml\"/>"
      "<Relationship Id=\"r4\" Target=\"chartsheets/c1.xml\"/>"
      "<Relationship Id=\"r5\" Target=\"xl/worksheets/old.xml\"/>"
      "<Relationship Id=\"r5\" Target=\"other/././y.xml\"/>"
      "</Relationships>";
  // Two sheets share one part, which is rendered once under each name. The chart's part holds
  // readable cell text on purpose: its absence from the result shows that it was skipped for its
  // chartsheets path and not for being empty.
  const std::string xlsx =
      BuildZip({{"xl/workbook.xml",
                 Workbook("<sheet name=\"First\" r:id=\"r1\"/><sheet name=\"Again\" r:id=\"r2\"/>"
                          "<sheet name=\"Dot\" r:id=\"r3\"/><sheet name=\"Chart\" r:id=\"r4\"/>"
                          "<sheet name=\"Replaced\" r:id=\"r5\"/>")},
                {"xl/_rels/workbook.xml.rels", rels},
                {"xl/worksheets/sheet2.xml", OneCellSheet("two")},
                {"xl/worksheets/x.xml", OneCellSheet("dot")},
                {"xl/chartsheets/c1.xml", OneCellSheet("chart")},
                {"xl/worksheets/old.xml", OneCellSheet("old")},
                {"xl/other/y.xml", OneCellSheet("why")}});
  auto result = ParseXlsx(xlsx);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.text,
            "## First\n\n| two |\n| --- |\n\n## Again\n\n| two |\n| --- |\n\n"
            "## Dot\n\n| dot |\n| --- |\n\n## Replaced\n\n| why |\n| --- |\n\n");

  // Without relationships the sheets are numbered in workbook order; a
  // nameless one is headed Sheet; a broken sheet part adds nothing.
  const std::string numbered =
      BuildZip({{"xl/workbook.xml", Workbook("<sheet name=\"A\"/><sheet/><sheet name=\"C\"/>")},
                {"xl/_rels/workbook.xml.rels", "<broken"},
                {"xl/worksheets/sheet1.xml", OneCellSheet("one")},
                {"xl/worksheets/sheet2.xml", OneCellSheet("two")},
                {"xl/worksheets/sheet3.xml", "<worksheet><sheetData>"}});
  result = ParseXlsx(numbered);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.text, "## A\n\n| one |\n| --- |\n\n## Sheet\n\n| two |\n| --- |\n\n");

  // An empty or broken workbook falls back to sheet1.
  result = ParseXlsx(BuildZip(
      {{"xl/workbook.xml", "<not xml"}, {"xl/worksheets/sheet1.xml", OneCellSheet("fallback")}}));
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.text, "## Sheet1\n\n| fallback |\n| --- |\n\n");
}

TEST(XlsxTest, SheetCountAndTextBudget) {
  std::vector<ZipEntry> entries;
  std::string sheets;
  // Forty sheets against a limit of 32: S32 is the last one rendered, S33 is absent, and the note
  // closes the text.
  for (int i = 1; i <= 40; ++i) {
    sheets += "<sheet name=\"S" + std::to_string(i) + "\"/>";
    entries.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml",
                       OneCellSheet("v" + std::to_string(i))});
  }
  // The workbook goes in last so that entries.back() can replace it for the second half of this
  // test.
  entries.push_back({"xl/workbook.xml", Workbook(sheets)});
  auto result = ParseXlsx(BuildZip(entries));
  ASSERT_TRUE(result.ok()) << result.error.message;
  const std::string& text = result.value.text;
  EXPECT_NE(text.find("## S32\n\n| v32 |"), std::string::npos);
  EXPECT_EQ(text.find("## S33"), std::string::npos);
  const std::string note = "\n\xE2\x80\xA6(more sheets truncated)\n";
  ASSERT_GE(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);

  // A chartsheet among them does not count.
  entries.back() = {"xl/workbook.xml", Workbook("<sheet name=\"chart\" r:id=\"c\"/>" +
                                                sheets.substr(0, sheets.size()))};
  // With the chart first, S31 is 32nd in the list and reads sheet32.xml, whose cell says v32.
  entries.push_back({"xl/_rels/workbook.xml.rels",
                     "<Relationships><Relationship Id=\"c\" Target=\"chartsheets/sheet1.xml\"/>"
                     "</Relationships>"});
  result = ParseXlsx(BuildZip(entries));
  ASSERT_TRUE(result.ok());
  // The chart took the numbered name sheet1 away from nobody: the numbered
  // paths count the chart entry, so sheet2.. are read from S1 on.
  EXPECT_NE(result.value.text.find("## S31\n\n| v32 |"), std::string::npos);

  // A first sheet over 2 MiB: exactly 0x200000 bytes of it, the note, and
  // no further sheet.
  std::string rows;
  const std::string value(1000, 'w');
  // Each rendered row is 1005 bytes, the value plus "| ", " |" and a newline. 2200 rows make
  // 2,211,000 bytes, just over the budget of 2,097,152.
  for (int r = 1; r <= 2200; ++r) rows += "<row>" + Cell("A" + std::to_string(r), value) + "</row>";
  const std::string big =
      BuildZip({{"xl/workbook.xml", Workbook("<sheet name=\"Big\"/><sheet name=\"Next\"/>")},
                {"xl/worksheets/sheet1.xml", Sheet(rows)},
                {"xl/worksheets/sheet2.xml", OneCellSheet("next")}});
  result = ParseXlsx(big);
  ASSERT_TRUE(result.ok());
  const std::string cut = "\n\xE2\x80\xA6(truncated)\n";
  // The heading counts towards the budget, while the note is added on top of it.
  ASSERT_EQ(result.value.text.size(), 0x200000u + cut.size());
  EXPECT_EQ(result.value.text.substr(0x200000), cut);
  EXPECT_EQ(result.value.text.find("next"), std::string::npos);
}

// Cells that all point at one huge shared string: the sheet's text stops at
// its budget as the cells are appended, so memory and time stay small.
TEST(XlsxTest, CellsSharingOneHugeString) {
  namespace mt = memory_testing;
  // Expanded in full, 2000 cells of 4 MiB each would take close to 8 GiB. The string alone is
  // twice the text budget, so the cut already falls inside the first cell.
  std::string rows;
  for (int r = 1; r <= 2000; ++r)
    rows += "<row>" + Cell("A" + std::to_string(r), "0", "s") + "</row>";
  const std::string huge(4u << 20, 'h');
  const std::string xlsx =
      BuildZip({{"xl/workbook.xml", Workbook("<sheet name=\"Big\"/>")},
                {"xl/sharedStrings.xml", "<sst><si><t>" + huge + "</t></si></sst>"},
                {"xl/worksheets/sheet1.xml", Sheet(rows)}});
  // One repeated letter packs to almost nothing, so a small upload is enough to ask for all that
  // text.
  EXPECT_LT(xlsx.size(), 64u << 10);
  auto result = ParseXlsx(xlsx);
  ASSERT_TRUE(result.ok()) << result.error.message;
  const std::string cut = "\n\xE2\x80\xA6(truncated)\n";
  ASSERT_EQ(result.value.text.size(), 0x200000u + cut.size());
  EXPECT_EQ(result.value.text.substr(0x200000), cut);
  // Where peak memory can't be measured, the test ends here with the text checks done.
  if (!mt::kPeaksMeasurable) return;
  // Parses a second time inside the measurement, so the first result and the building of the
  // archive are not part of the growth.
  const mt::Peak peak = mt::MeasurePeak([&xlsx]() { return ParseXlsx(xlsx).ok(); });
  ASSERT_TRUE(peak.ok);
  std::cout << "[peak] xlsx sharing one string: " << (peak.Growth() >> 10) << " KiB for a file of "
            << (xlsx.size() >> 10) << " KiB\n";
  // The allowed growth is worked out from the size of the packed file, not from the size of the
  // text it expands to.
  EXPECT_LE(peak.Growth(), mt::ReaderBound(xlsx.size()));
}

TEST(XlsxTest, FailureTable) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Bytes that are no archive report a missing workbook here, where ParseDocx passes on "zip:
  // invalid archive". A workbook that lists no sheets fails differently from one whose sheets
  // yield nothing; an empty value, a cell without a value and an absent sheet part all count as
  // the latter.
  const std::vector<Case> cases = {
      {"x", "xlsx: missing xl/workbook.xml"},
      {BuildZip({{"xl/worksheets/sheet1.xml", OneCellSheet("x")}}),
       "xlsx: missing xl/workbook.xml"},
      {BuildZip({{"xl/workbook.xml", Workbook("")}}), "xlsx: no worksheets"},
      {BuildZip(
           {{"xl/workbook.xml", Workbook("<sheet name=\"A\"/>")},
            {"xl/worksheets/sheet1.xml", Sheet("<row>" + Cell("A1", "") + "<c r=\"B1\"/></row>")}}),
       "xlsx: no extractable cell text"},
      {BuildZip({{"xl/workbook.xml", Workbook("<sheet name=\"A\"/>")}}),
       "xlsx: no extractable cell text"},
  };
  for (const Case& c : cases) ExpectError(ParseXlsx(c.bytes), c.message);
}

}  // namespace
}  // namespace vexa::modules::knowledge
