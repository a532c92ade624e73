/*
 * Checks how shown text is pulled out of PDF content streams and how character maps are read,
 * comparing exact bytes. Most inputs are rows of a table: content goes through Extract, map
 * sources through ParseToUnicodeCMap, and a failing row prints its input or label. Smaller checks
 * call the string and code point helpers underneath directly, so a table failure can be traced to
 * one step. The budget test replaces reader limits that outlive it and has to put the defaults
 * back. The last test guards running time with large unclosed input.
 */
#include "src/pdf_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/reader_limits.h"

namespace vexa::modules::knowledge {
namespace {

// Starts from an empty string on each call, so one row cannot leak text into the next. With the
// default empty map, codes fall back to the plain string decoding.
std::string Extract(const std::string& content, const ToUnicodeMap& map = {}) {
  std::string out;
  ExtractPdfContentText(content, map, out);
  return out;
}

TEST(PdfContentTest, ShownTextTable) {
  struct Case {
    std::string content;
    std::string text;
  };
  // A string counts only once a show operator follows it, so a lone (Hello) gives nothing. An
  // octal escape takes at most three digits: \0618 is \061, the character 1, and then a plain 8. A
  // missing last hex digit counts as zero, so <414> is 41 40, "A@". The surrogates D83D DE00 join
  // into U+1F600, while D83D before 0041 is written alone as three bytes. C4E3BAC3 has no
  // byte-order mark but is read as the units C4E3 and BAC3.
  const std::vector<Case> cases = {
      {"BT /F1 12 Tf (Hello) Tj ET", "Hello\n"},
      {"[(He) -100 (llo)] TJ", "Hello\n"},
      {"[] TJ", ""},
      {"[(a) 12.5 /Name <42> +3 (c)]\nTJ", "aBc\n"},
      {"(a\\)b) Tj", "a)b\n"},
      {"(\\101\\102) Tj", "AB\n"},
      {"(x\\ny) Tj", "x\ny\n"},
      {"(tab\\bx) Tj", "tabx\n"},
      {"(\\0618) Tj", "18\n"},
      {"(a\\\nb) Tj", "a\nb\n"},
      {"(nested (parens) ok) Tj", "nested (parens) ok\n"},
      {"<48656C6C6F> Tj", "Hello\n"},
      {"<FEFF00480069> Tj", "Hi\n"},
      {"<FEFFD83DDE00> Tj", "\xF0\x9F\x98\x80\n"},
      {"<FEFFD83D0041> Tj",
       "\xED\xA0\xBD"
       "A\n"},
      {"(Hello)", ""},
      {"/Span <</ActualText (x)>> BDC", ""},
      {"(A) '", "A\n"},
      {"1 2 (A) \"", "A\n"},
      {"<4> Tj", "@\n"},
      {"<414> Tj", "A@\n"},
      {std::string("(caf\\351) Tj"), "caf\xE9\n"},
      {"<C4E3BAC3> Tj", "\xEC\x93\xA3\xEB\xAB\x83\n"},
      {"<C4E3BA> Tj", ""},
      {"(a\x07\tb) Tj", "a\tb\n"},
      {"(abc Tj", ""},
      {"() Tj (b) Tj", "b\n"},
      {"<< /A (x) Tj >> (y) Tj", "y\n"},
      {"<", ""},
      {"<a", ""},
      {"[(unclosed", ""},
      {"(x)Tj(y)TJ", "xy\n"},
      {"BI /W 4 /H 1 /BPC 8 /CS /G ID (no) Tj EI (yes) Tj", "yes\n"},
      {"% (comment) Tj\n(after) Tj", "after\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Extract(c.content), c.text) << c.content;
}

TEST(PdfContentTest, MappedCodes) {
  ToUnicodeMap map = {{0x0003, " "}, {0x0024, "A"}};
  // A space at the start of the text is not kept.
  EXPECT_EQ(Extract("<00030024> Tj", map), "A\n");
  // Here the space follows the A, so it is kept and parts the two shown strings.
  EXPECT_EQ(Extract("<00240003> Tj <0024> Tj", map), "A A\n");
  const ToUnicodeMap x = {{0x41, "X"}};
  // B has no entry in this map and stands for itself.
  EXPECT_EQ(Extract("(AB) Tj", x), "XB\n");
  EXPECT_EQ(Extract("(\\001\tA) Tj", x), "X\n");
  // A byte-order mark wins over the map.
  EXPECT_EQ(Extract("<FEFF0041> Tj", x), "A\n");
}

TEST(PdfContentTest, StringReadsAndDecodes) {
  // Anything that is not a hex digit is skipped, leaving 4 1 4 2.
  EXPECT_EQ(HexToBytes("4 1 zz42"), "AB");
  EXPECT_EQ(HexToBytes("4"), "@");
  EXPECT_EQ(CMapHexToUtf8("<41>"), "A");
  EXPECT_EQ(CMapHexToUtf8("<E9>"), "\xC3\xA9");
  // A zero code point yields no text, so a map cannot put NUL bytes into the output.
  EXPECT_EQ(CMapHexToUtf8("<00>"), "");
  EXPECT_EQ(CMapHexToUtf8("41"), "");
  EXPECT_EQ(CMapHexToUtf8("<00660066"), "ff");
  // The length is passed because the literal holds NULs. Its units are 0041, 0000 and 0042; the
  // zero unit is dropped and the odd seventh byte ignored.
  EXPECT_EQ(DecodeUtf16Be(std::string("\0A\0\0\0B\0", 7), 0), "AB");
  EXPECT_EQ(DecodeUtf16Be("ab", 5), "");
  std::string out;
  AppendUtf8CodePoint(out, 0x110000);
  AppendUtf8CodePoint(out, 0);
  AppendUtf8CodePoint(out, 0xDC00);
  // 0x110000 is past the last code point and 0 is dropped, so only the lone surrogate DC00 leaves
  // bytes.
  EXPECT_EQ(out, "\xED\xB0\x80");
  EXPECT_EQ(UnescapePdfLiteral("end\\"), "end\\");
  // An unknown escape such as \q loses only its backslash, while \f leaves nothing.
  EXPECT_EQ(UnescapePdfLiteral("\\q\\\\\\(\\r\\t\\f"), "q\\(\r\t");
  // Octal 777 is 0x1FF, of which the low eight bits are kept.
  EXPECT_EQ(UnescapePdfLiteral("\\777"), "\xFF");

  std::string bytes;
  size_t at = 0;
  EXPECT_TRUE(ReadPdfString("  (a(b)c) rest", at, bytes));
  EXPECT_EQ(bytes, "a(b)c");
  // Two spaces and the seven bytes of (a(b)c) put the position just past the closing parenthesis.
  EXPECT_EQ(at, 9u);
  for (const char* bad : {"", "   ", "<<x>>", "<", "<41", "x"}) {
    at = 0;
    EXPECT_FALSE(ReadPdfString(bad, at, bytes)) << bad;
  }
  EXPECT_EQ(DecodePdfString(std::string("\x01"
                                        "a\x7F\x80"
                                        "bc",
                                        6),
                            {}),
            "a\x7F\x80"
            "bc");
}

TEST(PdfContentTest, CMapTable) {
  struct Case {
    const char* what;
    std::string cmap;
    ToUnicodeMap expected;
  };
  ToUnicodeMap big;
  // The text counts on past U+FFFF: code 0xFFBF maps to U+10000 and the last code to U+10040.
  for (uint32_t code = 0; code < 65536; ++code) {
    std::string text;
    AppendUtf8CodePoint(text, 0x41 + code);
    big[code] = text;
  }
  const std::vector<Case> cases = {
      {"bfchar",
       "1 beginbfchar\n<0041> <0042>\n<01> <00>\n<0003> <0020>\nendbfchar",
       {{0x41, "B"}, {0x03, " "}}},
      {"bfchar ligature", "beginbfchar <12> <00660069> endbfchar", {{0x12, "fi"}}},
      {"two sections",
       "beginbfchar <01> <41> endbfchar beginbfchar <01> <42> endbfchar",
       {{0x01, "B"}}},
      {"broken entry ends the section",
       "beginbfchar <01> <41> x <02> <42> endbfchar",
       {{0x01, "A"}}},
      {"no end keyword", "beginbfchar <01> <41>", {}},
      {"bfrange base",
       "beginbfrange <0000> <0002> <0041> endbfrange",
       {{0, "A"}, {1, "B"}, {2, "C"}}},
      {"bfrange array",
       "beginbfrange <0000> <0001> [<0058> <0059>] endbfrange",
       {{0, "X"}, {1, "Y"}}},
      {"bfrange short array",
       "beginbfrange <0000> <0002> [<0058>] <0005> <0005> <0041> endbfrange",
       {{0, "X"}, {5, "A"}}},
      {"bfrange low above high", "beginbfrange <0005> <0001> <0041> endbfrange", {}},
      {"bfrange destination uses its last two bytes",
       "beginbfrange <0001> <0001> <D835DC00> endbfrange",
       {{1, "\xED\xB0\x80"}}},
      {"bfrange capped at 65,536 codes", "beginbfrange <0000> <FFFFFF> <0041> endbfrange", big},
      {"code bits above 32 are lost",
       "beginbfchar <123456789A> <41> endbfchar",
       {{0x3456789A, "A"}}},
  };
  for (const Case& c : cases) {
    ToUnicodeMap map;
    ParseToUnicodeCMap(c.cmap, map);
    EXPECT_EQ(map.size(), c.expected.size()) << c.what;
    // Compared as a bool, so a mismatch in the 65,536-entry case does not print the maps.
    EXPECT_TRUE(map == c.expected) << c.what;
  }
}

TEST(PdfContentTest, CMapBudget) {
  // 10,000 ranges of 65,536 codes each stop at the document's budget.
  std::string cmap = "beginbfrange\n";
  // All ranges cover the same codes, so the map stays at 65,536 entries however many are read.
  // What the budget saves is work: in full this would be 655,360,000 assignments.
  for (int i = 0; i < 10000; ++i) cmap += "<00000000> <0000FFFF> <0041>\n";
  cmap += "endbfrange";
  ToUnicodeMap map;
  ParseToUnicodeCMap(cmap, map);
  EXPECT_EQ(map.size(), 65536u);

  ReaderLimits limits;
  limits.tounicode_entries = 3;
  limits.tounicode_range_codes = 5;
  SetReaderLimitsForTesting(limits);
  // Made after the limits are set, since it takes its 3 entries and 5 range codes from them.
  ToUnicodeBudget budget = ToUnicodeBudget::ForDocument();
  ToUnicodeMap small;
  ParseToUnicodeCMap("beginbfrange <0000> <0009> <0041> endbfrange", small, budget);
  // The range asks for ten codes. Five are spent before the range budget is empty, and only the
  // first three become entries.
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(budget.range_codes_left, 0u);
  // Replacing an entry is always allowed; new ones are ignored.
  ParseToUnicodeCMap("beginbfchar <0000> <005A> <0007> <005A> endbfchar", small, budget);
  // Single bfchar entries still work with no range codes left; only the entry limit holds back
  // code 7.
  EXPECT_EQ(small.at(0), "Z");
  EXPECT_EQ(small.count(7), 0u);
  // Later tests in this process would otherwise run with the tiny limits.
  SetReaderLimitsForTesting(ReaderLimits{});
}

TEST(PdfContentTest, LongRunsStayLinear) {
  // Each of these took quadratic time with a search per opener.
  const size_t n = 10u << 20;
  // No opener in these runs is ever closed, so a search for the closer from each one would read to
  // the end of 10 MiB every time. There is no time check; a regression shows as a test that hardly
  // finishes.
  std::string runs[] = {std::string(), std::string(), std::string(), std::string()};
  for (size_t i = 0; i < n / 2; ++i) runs[0] += "<a";
  runs[1] = std::string(n, '[');
  runs[2] = std::string(n, '(');
  for (size_t i = 0; i < n / 3; ++i) runs[3] += "[<a";
  for (const std::string& run : runs) EXPECT_EQ(Extract(run), "");
}

}  // namespace
}  // namespace vexa::modules::knowledge
