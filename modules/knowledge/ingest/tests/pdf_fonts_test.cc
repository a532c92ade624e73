// Fonts and text positions: each Tf font read through its own map or
// encoding, glyph names through the Adobe Glyph List, gaps and new
// baselines as spaces and line feeds; then whole PDFs whose fonts are tied
// to their dictionaries through page resources and object streams.
#include "src/pdf_fonts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/document_readers.h"
#include "tests/pdf_test_support.h"

namespace vexa::modules::knowledge {
namespace {

namespace pt = pdf_testing;

class FakeFonts : public PdfFontLookup {
 public:
  const PdfFont* Find(std::string_view name) override {
    auto found = fonts.find(std::string(name));
    return found == fonts.end() ? nullptr : &found->second;
  }
  std::map<std::string, PdfFont> fonts;
};

std::string Walk(const std::string& content, PdfFontLookup* fonts = nullptr,
                 const ToUnicodeMap& map = {}) {
  std::string out;
  ExtractPdfContentText(content, map, fonts, out);
  return out;
}

TEST(PdfTextLayout, GapsAndLinesTable) {
  // No widths known: each glyph is taken as half the size wide, so at 10
  // points "one" ends 15 units after it starts.
  struct Case {
    const char* content;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"[(one) -50 (two)] TJ", "onetwo\n"},   // kerning
      {"[(one) -140 (two)] TJ", "onetwo\n"},  // still under the word gap
      {"[(one) -200 (two)] TJ", "one two\n"},
      {"[(one) -333 (two)] TJ", "one two\n"},   // TeX's interword space
      {"[(one) 300 (two)] TJ", "onetwo\n"},     // moving left within a word
      {"[(one) -250 ( two)] TJ", "one two\n"},  // no doubled space
      {"[(one ) -250 (two)] TJ", "one two\n"},
      {"(one) Tj 0 -12 Td (two) Tj", "one\ntwo\n"},
      {"(one) Tj 20 0 Td (two) Tj", "one two\n"},
      {"(one) Tj 15 0 Td (two) Tj", "onetwo\n"},
      {"(one) Tj 15 3 Td (two) Tj", "onetwo\n"},  // a superscript stays on the line
      {"12 TL (one) Tj T* (two) Tj", "one\ntwo\n"},
      {"12 TL (one) Tj (two) '", "one\ntwo\n"},
      {"12 TL (one) Tj 0.5 0.1 (two) \"", "one\ntwo\n"},
      {"0 -14 TD (one) Tj T* (two) Tj", "one\ntwo\n"},
      {"1 0 0 1 72 700 Tm (one) Tj 1 0 0 1 72 686 Tm (two) Tj", "one\ntwo\n"},
      {"1 0 0 1 72 700 Tm (one) Tj ET BT /F1 10 Tf 1 0 0 1 120 700 Tm (two) Tj",
       "one two\n"},  // BT and ET do not part words; the gap does
      {"1 0 0 1 72 700 Tm (one) Tj ET BT /F1 10 Tf 1 0 0 1 87 700 Tm (two) Tj", "onetwo\n"},
      {"1 0 0 1 300 700 Tm (two) Tj 1 0 0 1 72 700 Tm (one) Tj", "two one\n"},
      {"3 Tc (wr) Tj 0 Tc (ite) Tj", "w rite\n"},  // justified letter spacing
      {"0.2 Tc (word) Tj", "word\n"},
      {"2 0 0 2 0 0 cm [(one) -200 (two)] TJ", "one two\n"},
      {"q 1 0 0 1 0 -50 cm (one) Tj Q (two) Tj", "one\ntwo\n"},
      {"0 1 -1 0 300 100 Tm (up) Tj 0 1 -1 0 300 120 Tm (wards) Tj", "up wards\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(std::string("BT /F1 10 Tf ") + c.content + " ET"), c.text) << c.content;
  }
}

TEST(PdfTextLayout, EachFontReadsItsOwnCodes) {
  FakeFonts fonts;
  PdfFont& f1 = fonts.fonts["F1"];
  f1.map = {{1, "H"}, {2, "e"}, {3, "l"}, {4, "p"}};
  PdfFont& f2 = fonts.fonts["F2"];
  f2.map = {{1, "W"}, {2, "o"}, {3, "r"}, {4, "d"}};
  PdfFont& simple = fonts.fonts["F3"];
  simple.has_encoding = true;
  simple.codes[1] = "ffi";
  simple.codes['x'] = "\xC3\xA9";
  PdfFont& wide = fonts.fonts["F4"];
  wide.two_byte = true;
  wide.map = {{0x0102, "\xE4\xB8\xAD"}, {0x0001, "A"}};
  wide.default_width = 1000;
  const ToUnicodeMap document = {{1, "?"}};

  EXPECT_EQ(
      Walk("BT /F1 10 Tf <01020304> Tj /F2 10 Tf 0 -14 Td <01020304> Tj ET", &fonts, document),
      "Help\nWord\n");
  // Simple codes are one byte each, a composite font's two; codes a font
  // does not know give nothing, printable bytes of a simple font stand
  // for themselves.
  EXPECT_EQ(Walk("BT /F3 10 Tf (\\001ce x) Tj ET", &fonts), "ffice \xC3\xA9\n");
  EXPECT_EQ(Walk("BT /F4 10 Tf <01020001FFFF> Tj ET", &fonts),
            "\xE4\xB8\xAD"
            "A\n");
  // A font no resource names falls back to the document's single map.
  EXPECT_EQ(Walk("BT /F9 10 Tf <01> Tj ET", &fonts, document), "?\n");
  // Widths place the next string: "He" is 1,200 thousandths wide at 10
  // points, so a move of 12 units leaves no gap and one of 16 does.
  f1.first_char = 1;
  f1.widths = {600, 600, 300, 600};
  EXPECT_EQ(Walk("BT /F1 10 Tf <0102> Tj 12 0 Td <0304> Tj ET", &fonts), "Help\n");
  EXPECT_EQ(Walk("BT /F1 10 Tf <0102> Tj 16 0 Td <0304> Tj ET", &fonts), "He lp\n");
}

TEST(PdfGlyphNames, Table) {
  struct Case {
    const char* name;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"A", "A"},
      {"eacute", "\xC3\xA9"},
      {"quoteright", "\xE2\x80\x99"},
      {"fi", "fi"},
      {"ffl", "ffl"},
      {"f_f_i", "ffi"},
      {"uni0041", "A"},
      {"uni00410042", "AB"},
      {"uni00e9", ""},  // lower-case hex is not the form
      {"u1F600", "\xF0\x9F\x98\x80"},
      {"a.sc", "a"},
      {"Gamma", "\xCE\x93"},
      {"g123", ""},
      {".notdef", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GlyphNameToUtf8(c.name), c.text) << c.name;
  EXPECT_EQ(ExpandLigatures("\xEF\xAC\x81nd \xEF\xAC\x84"), "find ffl");

  std::array<std::string, 256> names;
  EXPECT_TRUE(ReadType1BuiltinEncoding(
      "%!PS-AdobeFont-1.0: CMR10\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 12 /fi put\ndup 65 /A put\nreadonly def\ncurrentfile eexec\ndup 66 /B put",
      names));
  EXPECT_EQ(names[12], "fi");
  EXPECT_EQ(names[65], "A");
  EXPECT_EQ(names[66], "");
  std::array<std::string, 256> standard;
  EXPECT_FALSE(ReadType1BuiltinEncoding("/Encoding StandardEncoding def", standard));
}

const std::string kHelp =
    "beginbfchar <01> <0048> <02> <0065> <03> <006C> <04> <0070> <05> <FB01> endbfchar";
const std::string kWord = "beginbfchar <01> <0057> <02> <006F> <03> <0072> <04> <0064> endbfchar";
const std::string kContent =
    "BT /F1 10 Tf 72 700 Td <01020304> Tj /F2 10 Tf 0 -14 Td <01020304> Tj ET";

std::string Text(const std::string& pdf) {
  auto parsed = ParsePdf(pdf, nullptr);
  EXPECT_TRUE(parsed.ok()) << parsed.error.message;
  return parsed.ok() ? parsed.value.text : "";
}

TEST(PdfFontsInFiles, TwoFontsWithConflictingMaps) {
  // The fonts come after the page, the maps after the fonts, and the
  // resources are inherited from the page tree.
  const std::string pdf = pt::Pdf(
      pt::PlainObject(1, "<< /Type /Catalog /Pages 2 0 R >>") +
      pt::PlainObject(2,
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 10 0 R "
                      "/F2 11 0 R >> >> >>") +
      pt::PlainObject(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>") +
      pt::FlateObject(4, "", kContent) +
      pt::PlainObject(10, "<< /Type /Font /Subtype /TrueType /ToUnicode 12 0 R >>") +
      pt::PlainObject(11, "<< /Type /Font /Subtype /TrueType /ToUnicode 13 0 R >>") +
      pt::FlateObject(12, "", kHelp) + pt::FlateObject(13, "", kWord));
  EXPECT_EQ(Text(pdf), "Help\nWord\n");
}

TEST(PdfFontsInFiles, FontsInsideAnObjectStream) {
  const std::string fonts[] = {"<< /Type /Font /Subtype /TrueType /ToUnicode 12 0 R >>",
                               "<< /Type /Font /Subtype /TrueType /ToUnicode 13 0 R >>",
                               "<< /Font << /F1 10 0 R /F2 11 0 R >> >>"};
  const std::string header = "10 0 11 " + std::to_string(fonts[0].size() + 1) + " 14 " +
                             std::to_string(fonts[0].size() + fonts[1].size() + 2) + " ";
  const std::string members = fonts[0] + "\n" + fonts[1] + "\n" + fonts[2];
  const std::string pdf =
      pt::Pdf(pt::PlainObject(3, "<< /Type /Page /Contents [4 0 R] /Resources 14 0 R >>") +
              pt::FlateObject(4, "", kContent) + pt::FlateObject(12, "", kHelp) +
              pt::FlateObject(13, "", kWord) +
              pt::FlateObject(20, "/Type /ObjStm /N 3 /First " + std::to_string(header.size()),
                              header + members));
  EXPECT_EQ(Text(pdf), "Help\nWord\n");
}

TEST(PdfFontsInFiles, SimpleEncodingsAndDifferences) {
  const std::string program =
      "%!PS-AdobeFont-1.0: CMR10\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 12 /fi put\ndup 13 /fl put\ndup 97 /a put\ndup 110 /n put\ndup 100 /d put\n"
      "readonly def\ncurrentfile eexec\n\x8e\x9f binary";
  const std::string pdf = pt::Pdf(
      pt::PlainObject(3,
                      "<< /Type /Page /Contents 4 0 R /Resources << /Font << /W 10 0 R /D 11 0 "
                      "R /T 12 0 R >> >> >>") +
      pt::FlateObject(4, "",
                      "BT /W 10 Tf 72 700 Td (caf\\351 \\223quote\\224) Tj "
                      "/D 10 Tf 0 -14 Td (\\001nd \\002ow \\310) Tj "
                      "/T 10 Tf 0 -14 Td (\\014nd \\015ag) Tj ET") +
      pt::PlainObject(10,
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
                      "/WinAnsiEncoding >>") +
      pt::PlainObject(11,
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << "
                      "/BaseEncoding /MacRomanEncoding /Differences [1 /f_i /uni0066006C 200 "
                      "/ffl] >> >>") +
      pt::PlainObject(12,
                      "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMR10 /FirstChar 0 "
                      "/FontDescriptor 13 0 R >>") +
      pt::PlainObject(13, "<< /Type /FontDescriptor /FontFile 14 0 R >>") +
      pt::FlateObject(14, "/Length1 " + std::to_string(program.find("\x8e")), program));
  EXPECT_EQ(Text(pdf), "caf\xC3\xA9 \xE2\x80\x9Cquote\xE2\x80\x9D\nfind flow ffl\nfind flag\n");
}

TEST(PdfFontsInFiles, FormResourcesAndLigatureMaps) {
  // A form XObject reads its own resources; a map's ligature comes out as
  // its letters.
  const std::string pdf = pt::Pdf(
      pt::PlainObject(3,
                      "<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 11 0 R >> "
                      "/XObject << /X1 5 0 R >> >> >>") +
      pt::FlateObject(4, "", "BT /F1 10 Tf 72 700 Td <01020304> Tj ET /X1 Do") +
      pt::FlateObject(5, "/Type /XObject /Subtype /Form /Resources << /Font << /F1 10 0 R >> >>",
                      "BT /F1 10 Tf 72 600 Td <0501> Tj ET") +
      pt::PlainObject(10, "<< /Type /Font /Subtype /TrueType /ToUnicode 12 0 R >>") +
      pt::PlainObject(11, "<< /Type /Font /Subtype /TrueType /ToUnicode 13 0 R >>") +
      pt::FlateObject(12, "", kHelp) + pt::FlateObject(13, "", kWord));
  EXPECT_EQ(Text(pdf), "Word\nfiH\n");
}

}  // namespace
}  // namespace vexa::modules::knowledge
