/*
 * Checks that the PDF reader turns file bytes into the expected text or an exact failure message,
 * and that files which decode to far more than their size stay bounded. PDFs are built as strings
 * by the pdf_testing helpers, go through ParsePdf inside Parse, and come back as an Outcome that
 * the tables compare field by field. The stream scanner, the stream classifiers, the inflater and
 * the noise remover are also called directly, with the noise remover held against a slow literal
 * model. The reader limits are shared state: the test that lowers them must put the defaults back
 * before it ends.
 */
#include "src/pdf_reader.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "src/document_readers.h"
#include "src/reader_limits.h"
#include "tests/pdf_test_support.h"
#include "tests/peak_memory.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"

namespace vexa::modules::knowledge {
namespace {

using pdf_testing::Deflate;
using pdf_testing::FlateObject;
using pdf_testing::Pdf;
using pdf_testing::StreamObject;

// Expected messages are compared for full equality, so a change of wording in the reader needs the
// same change here. This one covers a file that is accepted as a PDF but yields no text once noise
// is removed.
const std::string kNoText =
    "pdf: no extractable text (scanned/image-only or missing ToUnicode); enable OCR assets or "
    "convert to txt/md / content_override";
const std::string kEncrypted =
    "pdf: encrypted documents are not supported; export unlocked PDF or use content_override";
const std::string kNoHeader = "pdf: missing %PDF header";

// Maps code 0001 to U+0048 (H) and 0002 to U+0069 (i), so the shown string <00010002> reads "Hi".
// Without the map those codes would not give these letters.
const std::string kCMap =
    "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
    "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
    "2 beginbfchar\n<0001> <0048>\n<0002> <0069>\nendbfchar\nendcmap";

// Flattened result of one parse: either message is set and the other two are empty, or the
// reverse. Comparing the three fields therefore also catches a success where a failure was
// expected.
struct Outcome {
  std::string text;     // on success
  std::string parser;   // on success
  std::string message;  // on failure
};

// Runs the reader and checks what holds for each outcome here: failures are invalid-argument and
// not retryable, successes carry the PDF content type and no regions. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void.
Outcome Parse(const std::string& bytes) {
  auto result = ParsePdf(bytes, nullptr);
  if (!result.ok()) {
    EXPECT_EQ(result.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_FALSE(result.error.retryable);
    return {"", "", result.error.message};
  }
  EXPECT_EQ(result.value.content_type, "application/pdf");
  EXPECT_TRUE(result.value.regions.empty());
  return {result.value.text, result.value.parser, ""};
}

// End-to-end cases from whole file to text. The header must be the very first bytes, and more than
// seven of them are needed. A stream that cannot be decoded is dropped rather than failing the
// file; when no content stream is left, the whole file is scanned for text operators, which is how
// the broken ASCIIHex case still finds "Hex".
TEST(PdfReaderTest, DocumentTable) {
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
  };
  // The Td between the two strings moves down 14 units, which the reader turns into a line break:
  // "Hello\nworld\n". Several filter cases encode this same content, so their expected text is
  // identical and a difference points at the filter.
  const std::string content = "BT /F1 12 Tf (Hello) Tj\n0 -14 Td (world) Tj ET";
  const std::vector<Case> cases = {
      {"seven bytes", "%PDF-1.", {"", "", kNoHeader}},
      {"leading space", " %PDF-1.4 (x) Tj", {"", "", kNoHeader}},
      {"byte-order mark", "\xEF\xBB\xBF%PDF-1.4 (x) Tj", {"", "", kNoHeader}},
      {"bare header", "%PDF-1.4 x", {"", "", kNoText}},
      {"flate content", Pdf(FlateObject(4, "", content)), {"Hello\nworld\n", "pdf_native", ""}},
      {"raw deflate retried",
       Pdf(StreamObject(4, "/Filter /FlateDecode", Deflate(content, -15))),
       {"Hello\nworld\n", "pdf_native", ""}},
      {"truncated zlib dropped, file read whole",
       Pdf(StreamObject(4, "/Filter /FlateDecode", Deflate(content).substr(0, 20))),
       {"", "", kNoText}},
      {"ASCII85 over Flate",
       Pdf(StreamObject(4, "/Filter [/ASCII85Decode /FlateDecode]",
                        pdf_testing::Ascii85(Deflate(content)))),
       {"Hello\nworld\n", "pdf_native", ""}},
      {"ASCIIHex",
       Pdf(StreamObject(4, "/Filter /ASCIIHexDecode", pdf_testing::AsciiHex(content))),
       {"Hello\nworld\n", "pdf_native", ""}},
      {"broken ASCIIHex skipped, file read whole",
       Pdf(StreamObject(4, "/Filter /AHx", "BT (Hex) Tj ET")),
       {"Hex\n", "pdf_native", ""}},
      {"LZW",
       Pdf(StreamObject(4, "/Filter /LZWDecode", pdf_testing::Lzw(content))),
       {"Hello\nworld\n", "pdf_native", ""}},
      {"unknown filter skipped",
       Pdf(StreamObject(4, "/Filter /Rot13Decode", "BT (Lzw) Tj ET") + "0 -20 Td (whole) Tj\n"),
       {"Lzw\nwhole\n", "pdf_native", ""}},
      {"no streams: whole file",
       Pdf("(loose) Tj 0 -20 Td [(ar) -5 (ray)] TJ\n"),
       {"loose\narray\n", "pdf_native", ""}},
      {"white space runs collapse, line breaks stay",
       Pdf(StreamObject(4, "", "BT (a\\nb) Tj 5 0 Td (\t c\tc) Tj ET")),
       {"a\nb c c\n", "pdf_native", ""}},
      {"ToUnicode of no tied font used for all",
       Pdf(StreamObject(4, "", kCMap) + StreamObject(5, "", "BT <00010002> Tj ET")),
       {"Hi\n", "pdf_native_tounicode", ""}},
      {"later map wins",
       Pdf(StreamObject(4, "", kCMap) + StreamObject(5, "", "beginbfchar <0001> <0059> endbfchar") +
           StreamObject(6, "", "BT <00010002> Tj ET")),
       {"Yi\n", "pdf_native_tounicode", ""}},
      {"map but no content stream: whole file with the map",
       Pdf(StreamObject(4, "", kCMap) + "<00010002> Tj\n"),
       {"Hi\n", "pdf_native_tounicode", ""}},
      {"font and metadata streams are not content",
       Pdf(StreamObject(4, "/Length1 10", "BT (font) Tj ET") +
           StreamObject(5, "/Type /Metadata /Subtype /XML", "BT (meta) Tj ET") +
           StreamObject(6, "/FontSize 3 /Length1 1", "BT (sized) Tj ET")),
       {"sized\n", "pdf_native", ""}},
      {"noise only",
       Pdf(StreamObject(4, "", "BT (SimHei) Tj (Identity-H) Tj ET")),
       {"", "", kNoText}},
      {"noise inside words",
       Pdf(StreamObject(4, "", "BT (SimSimHeiHei okSimHeiRegular) Tj ET")),
       {" ok\n", "pdf_native", ""}},
      {"CJK gaps close",
       Pdf(StreamObject(4, "", "BT <FEFF4E2D> Tj <FEFF6587> Tj ET")),
       {"\xE4\xB8\xAD\xE6\x96\x87\n", "pdf_native", ""}},
      // No OCR program is found from here, and the image is under the 2,048
      // bytes the OCR step sends: the no-text message stays.
      {"image only",
       Pdf(StreamObject(4, "/Subtype /Image /Filter /DCTDecode", "\xFF\xD8\xFF BT")),
       {"", "", kNoText}},
  };
  // `what` is printed with each mismatch, since the line number alone would not tell which row
  // failed.
  for (const Case& c : cases) {
    const Outcome got = Parse(c.bytes);
    EXPECT_EQ(got.message, c.outcome.message) << c.what;
    EXPECT_EQ(got.text, c.outcome.text) << c.what;
    EXPECT_EQ(got.parser, c.outcome.parser) << c.what;
  }
}

// Pins the edge of the encryption search to the byte: a key ending on the last probed byte rejects
// the file, a key ending one byte later does not.
TEST(PdfReaderTest, EncryptionProbeCoversTheFirstTwoMebibytes) {
  const size_t probe = 2097152;
  for (const char* key : {"/Encrypt", "/ENCRYPT", "/encrypt"}) {
    // The final % opens a PDF comment, so the padding and the key that follow are not page content
    // and the file still holds readable text.
    std::string ends_inside = "%PDF-1.4\n(text) Tj\n%";
    // The key is 8 characters, so padding to 2097152 - 8 = 2097144 bytes puts its last character
    // at offset 2097151, the last one probed.
    ends_inside += std::string(probe - 8 - ends_inside.size(), ' ');
    ends_inside += key;
    ASSERT_EQ(ends_inside.size(), probe);
    EXPECT_EQ(Parse(ends_inside).message, kEncrypted) << key;

    std::string starts_after = "%PDF-1.4\n(text) Tj\n%";
    // One more byte of padding moves the key's last character to offset 2097152, just past the
    // probe, so the key is seen incomplete and the text is read.
    starts_after += std::string(probe - 7 - starts_after.size(), ' ');
    starts_after += key;
    EXPECT_EQ(Parse(starts_after).text, "text\n") << key;
  }
  // The key also counts inside an ordinary object, not just in a trailer.
  EXPECT_EQ(Parse(Pdf("<< /Encrypt 5 0 R >>")).message, kEncrypted);
}

// Where a stream's data begins and ends, and which streams survive decoding. One line end after
// the keyword and one before endstream belong to the syntax, not the data.
TEST(PdfReaderTest, StreamScan) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> data;
  };
  // The search back for << has a limit: an opener 16384 bytes before the keyword is found, one
  // 16387 bytes before is not. The run-length case fails since 'a' is 97, announcing 98 literal
  // bytes that are not there. In the predictor case the rows are abc, def and ghi, each stored as
  // differences from the row above (d - a = 3), so "abcdefghi" returns only if /DecodeParms,
  // nested in its own << >>, is read too.
  const std::vector<Case> cases = {
      {"CRLF around the data", "<< >>stream\r\nABC\r\nendstream", {"ABC"}},
      {"LF around the data", "<< >>stream\nABC\nendstream", {"ABC"}},
      {"no line ends", "<< >>streamABCendstream", {"ABC"}},
      {"only line ends", "<< >>stream\r\n\r\nendstream", {}},
      {"empty", "<< >>streamendstream", {}},
      {"endstream is no keyword", "<< >> endstream x", {}},
      {"letter before stream", "<< >> xstream\nA\nendstream", {}},
      {"dictionary too far",
       "<<" + std::string(16385, ' ') + "stream\nfar\nendstream<< >>stream\nnear\nendstream",
       {"near"}},
      {"dictionary at the limit", "<<" + std::string(16382, ' ') + "stream\nat\nendstream", {"at"}},
      {"missing endstream keeps earlier streams",
       "<< >>stream\none\nendstream << >>stream\ntwo",
       {"one"}},
      {"DCT unchanged", "<< /Filter /DCTDecode >>stream\nJPEG\nendstream", {"JPEG"}},
      // Binary data may end in a carriage return: a /Length that reaches the
      // endstream line keeps it; a wrong one, or a reference, does not count.
      {"length keeps a final CR", "<< /Length 4 >>stream\r\nABC\r\r\nendstream", {"ABC\r"}},
      {"length keeps a final LF", "<< /Length 4 >>stream\nABC\n\nendstream", {"ABC\n"}},
      {"length too long", "<< /Length 9 >>stream\nABC\r\nendstream", {"ABC"}},
      {"length too short", "<< /Length 2 >>stream\nABC\r\nendstream", {"ABC"}},
      {"length by reference", "<< /Length 7 0 R >>stream\nABC\r\r\nendstream", {"ABC\r"}},
      {"Length1 is no length", "<< /Length1 4 >>stream\nABC\r\r\nendstream", {"ABC\r"}},
      {"image codecs kept as they are, broken run length skipped",
       "<</Filter/RunLengthDecode>>stream\na\nendstream<</Filter/"
       "CCITTFaxDecode>>stream\nb\nendstream"
       "<</Filter/JBIG2Decode>>stream\nc\nendstream<</Filter/JPXDecode>>stream\nd\nendstream",
       {"b", "c", "d"}},
      {"unknown filter skipped", "<</Filter/Rot13Decode>>stream\nx\nendstream", {}},
      {"the whole dictionary, nested parameters included",
       "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 3 >> >>stream\n" +
           Deflate(pdf_testing::PngPredicted("abcdefghi", 3, 2)) + "\nendstream",
       {"abcdefghi"}},
      {"a chain decoded in order",
       "<< /Filter [/AHx /A85 /Fl /RL] >>stream\n" +
           pdf_testing::AsciiHex(pdf_testing::Ascii85(Deflate(pdf_testing::RunLength("chain")))) +
           "\nendstream",
       {"chain"}},
  };
  for (const Case& c : cases) {
    const std::vector<PdfStream> streams = ScanPdfStreams(c.bytes);
    // Only the data is compared here; the dictionary text is checked separately below.
    std::vector<std::string> data;
    for (const PdfStream& s : streams) data.push_back(s.data);
    EXPECT_EQ(data, c.data) << c.what;
  }
  const std::vector<PdfStream> one =
      ScanPdfStreams("<< /Type /XObject /SubType /Image >>stream\nx\nendstream");
  ASSERT_EQ(one.size(), 1u);
  // The dictionary comes back lower-cased and with both delimiters, so code that tests it must
  // look for lower-case keys. That is also why /SubType in mixed case is still recognised as an
  // image.
  EXPECT_EQ(one[0].dict, "<< /type /xobject /subtype /image >>");
  EXPECT_TRUE(IsPdfImageStream(one[0].dict));
}

// The dictionary tests take text already lower-cased, as ScanPdfStreams returns it.
TEST(PdfReaderTest, StreamTests) {
  EXPECT_TRUE(IsPdfFontOrMetadataStream("<< /fontfile2 1 0 r"));
  EXPECT_TRUE(IsPdfFontOrMetadataStream("<< /length1 5"));
  // /length1 marks an embedded font program, but /fontsize beside it cancels that; the "sized"
  // stream in DocumentTable depends on this.
  EXPECT_FALSE(IsPdfFontOrMetadataStream("<< /length1 5 /fontsize 3"));
  EXPECT_TRUE(IsPdfFontOrMetadataStream("<< /subtype /image"));
  EXPECT_TRUE(IsPdfFontOrMetadataStream("<< /type/metadata"));
  EXPECT_TRUE(IsPdfFontOrMetadataStream("<< /subtype/xml"));
  EXPECT_FALSE(IsPdfFontOrMetadataStream("<< /length 5"));
  // BT is enough by itself; the show and line operators are recognised after white space.
  for (const char* yes : {"a Tj", "\nTj", "x TJ", "\nTJ", " T*", "BT"}) {
    EXPECT_TRUE(IsPdfTextContentStream(yes)) << yes;
  }
  // With no white space before Tj and no BT, this is not taken for page content.
  EXPECT_FALSE(IsPdfTextContentStream("(a)Tj"));
  EXPECT_TRUE(IsToUnicodeCMapStream("x beginbfrange"));
  // A map is recognised by its mapping sections, not by the usual preamble alone.
  EXPECT_FALSE(IsToUnicodeCMapStream("/cidinit"));
  EXPECT_EQ(InflateStream(""), "");
  // Undecodable input gives an empty string, the same as empty input, so a caller cannot tell the
  // two apart from the result.
  EXPECT_EQ(InflateStream("not deflate"), "");
  EXPECT_EQ(InflateStream(Deflate("abc")), "abc");
  // Window bits of -15 mean raw deflate without the zlib header, which has to be accepted as well.
  EXPECT_EQ(InflateStream(Deflate(std::string(100000, 'z'), -15)), std::string(100000, 'z'));
}

TEST(PdfReaderTest, WhitespaceAndNoise) {
  // A run holding a line feed becomes one line feed, and another run becomes one space: NUL NUL
  // space tab CR LF gives "\n", VT FF gives " ". The explicit length of 14 is needed because a NUL
  // would otherwise end the literal.
  EXPECT_EQ(CollapseWhitespaceRuns(std::string("\n a\0\0 \t\r\nb\v\fc ", 14)), "\na\nb c ");
  EXPECT_EQ(CollapseWhitespaceRuns(" \r\n\r\n x"), "\nx");
  EXPECT_EQ(CollapseWhitespaceRuns(std::string("a \0 b", 5)), "a b");
  // Removing the inner SimHei joins the outer halves into a new SimHei, which must go as well.
  EXPECT_EQ(RemovePdfNoiseStrings("SimSimHeiHei"), "");
  // The longer name has to be removed first; taking out SimHei alone would leave "xRegulary".
  EXPECT_EQ(RemovePdfNoiseStrings("xSimHeiRegulary"), "xy");
  EXPECT_EQ(RemovePdfNoiseStrings("Copyright (C) 2020 ACME. All rights reserved"), " 2020 ACME. ");
  // Removal leaves two spaces side by side, so white space is collapsed afterwards.
  EXPECT_EQ(RemovePdfNoiseStrings("a CIDFont b"), "a b");
}

// Erasing the first occurrence until none is left, as literally as it reads.
std::string RepeatedErase(std::string text) {
  // The order is part of the expected result: SimHeiRegular stands before SimHei, its own prefix.
  const char* noise[] = {"AdobeUCS",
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
  // Each string is finished before the next and never revisited. "SBCHBOSimHei+" therefore ends as
  // "SBCHBO+", because that name forms only after its own turn has passed.
  for (const std::string s : noise) {
    // Searching again from the start catches matches formed by the erase itself. The cost grows
    // quadratically, which is fine for the short texts used here.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s))
      text.erase(at, s.size());
  }
  return CollapseWhitespaceRuns(text);
}

// Compares the reader's noise removal with the literal model on random texts, where nested and
// adjoining matches are common.
TEST(PdfReaderTest, NoiseRemovalMatchesRepeatedErasing) {
  // Fragments of the noise strings, down to single letters of SimHei, so that random joins often
  // build a match or one inside another.
  const std::vector<std::string> pieces = {
      "Sim",      "Hei",     "SimHei",  "Regular",     "Adobe",    "UCS",        "SBCHBO",
      "+",        "CID",     "Font",    "Identity",    "-H",       "-V",         "Trademark of ",
      "Beijing ", "ZhongYi", "ZHONGYI", "All rights ", "reserved", "Copyright ", "(C)",
      "(c)",      " ",       "x",       "S",           "i",        "m",          "H",
      "e"};
  // A fixed seed makes runs repeatable with the same standard library; the distributions may map
  // it differently in another.
  std::mt19937 random(12345);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  // Zero pieces is allowed, so the empty text is covered too.
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    ASSERT_EQ(RemovePdfNoiseStrings(text), RepeatedErase(text)) << text;
  }
}

// Decoding limits first, then 10 MiB files of one repeated token.
TEST(PdfReaderTest, BombsAndLongRuns) {
  // 32 streams, each 64 MiB of zeros deflated to about 64 KiB: 2 GiB of
  // output from 2 MiB of file.
  const std::string zeros = Deflate(std::string(64u << 20, '\0'));
  std::string body;
  for (int i = 0; i < 32; ++i) body += StreamObject(4 + i, "/Filter /FlateDecode", zeros);
  // Keeps the case meaningful: with a file of about 4 MiB at most, the per-stream bound is about
  // 16 + 2 * 4 = 24 MiB, well below the 64 MiB each stream decodes to.
  EXPECT_LT(body.size(), 4u << 20);
  EXPECT_EQ(Parse(Pdf(body)).message,
            "pdf: a stream decodes beyond 16 MiB plus twice the file's size; split the file or "
            "use content_override");

  // The same bound, lowered: one stream over it fails, one under it is read.
  ReaderLimits limits;
  // The first stream below decodes to 4 + 1000 + 7 = 1011 bytes and passes the limit, the second
  // to 13. The message still says 1 GiB, as its wording does not follow the lowered value.
  limits.pdf_inflate_bytes = 1000;
  SetReaderLimitsForTesting(limits);
  EXPECT_EQ(Parse(Pdf(FlateObject(4, "", "BT (" + std::string(1000, 'a') + ") Tj ET"))).message,
            "pdf: streams inflate beyond 1 GiB; split the file or use content_override");
  EXPECT_EQ(Parse(Pdf(FlateObject(4, "", "BT (ok) Tj ET"))).text, "ok\n");
  // The limits outlive this test, so they are restored here; the checks above are EXPECT, which
  // lets this line run even if one fails.
  SetReaderLimitsForTesting(ReaderLimits{});

  // Openers that never close and keywords without a partner. A scan that runs to the end of the
  // file from each one would take quadratic time, which at this size shows as a test that hardly
  // finishes.
  const size_t n = 10u << 20;
  auto repeat = [n](const std::string& unit) {
    std::string out = "%PDF-1.4\n";
    while (out.size() < n) out += unit;
    return out;
  };
  EXPECT_EQ(Parse(repeat("SimHei")).message, kNoText);
  // Text is shown here, but it is noise throughout, so the result is the same as for no text.
  EXPECT_EQ(Parse(repeat("(SimHei) Tj ")).message, kNoText);
  EXPECT_EQ(Parse(repeat("<a")).message, kNoText);
  EXPECT_EQ(Parse(repeat("[")).message, kNoText);
  EXPECT_EQ(Parse(repeat("stream ")).message, kNoText);
  EXPECT_EQ(Parse(repeat("stream\nx\nendstream ")).message, kNoText);
  EXPECT_EQ(Parse(repeat("<<")).message, kNoText);
}

// Small files that decode to a lot: each fails with its message or is read,
// and the reader's peak stays under 64 MiB plus 8 times the file's size.
TEST(PdfReaderTest, AmplifyingFilesStayBounded) {
  namespace mt = memory_testing;
  struct Case {
    const char* what;
    std::string pdf;
    std::string message;  // empty: the file is read
  };
  // One content stream that inflates to 64 MiB from 64 KB of file.
  const std::string bomb = Pdf(StreamObject(
      4, "/Filter /FlateDecode", Deflate("BT (x) Tj ET " + std::string(64u << 20, ' '))));
  // Thousands of tiny streams behind one shared dictionary opener.
  std::string tiny = "%PDF-1.4\n<< /Filter /FlateDecode " + std::string(16000, ' ');
  // The first stream keyword comes 24 + 16000 = 16024 bytes after the << opener, still within the
  // scanner's reach, so "tiny" must appear in the text.
  const std::string small = Deflate("BT (tiny) Tj ET");
  while (tiny.size() < (1u << 20)) tiny += "stream\n" + small + "\nendstream\n";
  // Streams each under the per-stream cap that add up to more text than
  // the reader keeps: 4 streams of 4 MiB of shown text.
  std::string many;
  // Two pages already hold 8 MiB of text and the file adds only kilobytes to the allowance, so the
  // third page exceeds it.
  const std::string page = Deflate("BT (" + std::string(4u << 20, 'w') + ") Tj ET");
  for (int i = 0; i < 4; ++i) many += StreamObject(4 + i, "/Filter /FlateDecode", page);
  // Many streams just under the cap, no text: each is decoded, then dropped.
  std::string wide;
  // BT makes this count as page content, so it is decoded and examined. Twelve of them come to 180
  // MiB, so keeping them all in memory would break the 64 MiB part of the bound.
  const std::string blank = Deflate(std::string(15u << 20, '\n') + "BT ET");
  for (int i = 0; i < 12; ++i) wide += StreamObject(4 + i, "/Filter /FlateDecode", blank);
  const std::vector<Case> cases = {
      {"inflates to 64 MiB", bomb,
       "pdf: a stream decodes beyond 16 MiB plus twice the file's size; split the file or use "
       "content_override"},
      {"tiny streams behind one dictionary", tiny, ""},
      {"text beyond what is kept", Pdf(many),
       "pdf: extracted text beyond 8 MiB plus the file's size; split the file or use "
       "content_override"},
      {"streams decoded one at a time", Pdf(wide), kNoText},
  };
  // Without this check, a measure that reported no growth would let each bound below pass.
  if (mt::kPeaksMeasurable) {
    // The measure sees what a call allocates.
    const mt::Peak calibration = mt::MeasurePeak([]() {
      std::string block(32u << 20, 'm');
      return block[12345] == 'm';
    });
    ASSERT_TRUE(calibration.ok);
    EXPECT_GE(calibration.Growth(), 30u << 20);
  }
  for (const Case& c : cases) {
    // Results are checked in this process, as a failed EXPECT inside the measuring child would not
    // reach the parent's test result.
    const Outcome got = Parse(c.pdf);
    EXPECT_EQ(got.message, c.message) << c.what;
    if (c.message.empty()) {
      EXPECT_NE(got.text.find("tiny"), std::string::npos) << c.what;
    }
    // Under address sanitizer the messages and text are still checked, only the peak is skipped.
    if (!mt::kPeaksMeasurable) continue;
    // MeasurePeak reports ok only if the call returns true. The || true keeps files that are meant
    // to fail measurable.
    const mt::Peak peak = mt::MeasurePeak([&c]() { return ParsePdf(c.pdf, nullptr).ok() || true; });
    ASSERT_TRUE(peak.ok) << c.what;
    std::cout << "[peak] " << c.what << ": " << (peak.Growth() >> 10) << " KiB for a file of "
              << (c.pdf.size() >> 10) << " KiB\n";
    EXPECT_LE(peak.Growth(), mt::ReaderBound(c.pdf.size())) << c.what;
  }
}

// The general entry point must hand a PDF to this reader and pass its text and parser name through
// unchanged.
TEST(PdfReaderTest, ThroughTheDocumentParser) {
  auto result =
      ParseDocumentBytes(Pdf(FlateObject(4, "", "BT (Dispatched) Tj ET")), "", "", nullptr);
  ASSERT_TRUE(result.ok()) << result.error.message;
  EXPECT_EQ(result.value.parser, "pdf_native");
  EXPECT_EQ(result.value.text, "Dispatched\n");
}

}  // namespace
}  // namespace vexa::modules::knowledge
