// The stream filters one by one and in chains, on data the tests encode
// themselves, and the budget that bounds what they may decode to.
#include "src/pdf_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/pdf_test_support.h"

namespace vexa::modules::knowledge {
namespace {

namespace pt = pdf_testing;

// Each call gets a fresh document budget, so no case can use up another's. The result is checked
// here, and callers that expect a failure ignore the returned bytes.
std::string Decode(const std::string& dict, const std::string& raw, PdfDecodeResult expected) {
  InflateBudget budget = InflateBudget::ForDocument();
  std::string out;
  EXPECT_EQ(DecodePdfStream(dict, raw, budget, out), expected) << dict;
  return out;
}

TEST(PdfFilters, ChainTable) {
  const std::string text = "BT /F1 12 Tf (filtered text) Tj ET\n";
  struct Case {
    const char* dict;
    std::string raw;
  };
  // Filters are listed in the order they are undone, so the encoders nest the same way from the
  // outside in: [/ascii85decode /flatedecode] reads Ascii85 wrapped around deflate data. The short
  // names must work like the long ones.
  const std::vector<Case> cases = {
      {"<< >>", text},
      {"<< /filter /asciihexdecode >>", pt::AsciiHex(text)},
      {"<< /filter /ahx >>", pt::AsciiHex(text)},
      {"<< /filter /ascii85decode >>", pt::Ascii85(text)},
      {"<< /filter /flatedecode >>", pt::Deflate(text)},
      {"<< /filter /lzwdecode >>", pt::Lzw(text)},
      {"<< /filter /runlengthdecode >>", pt::RunLength(text)},
      {"<< /filter [/ascii85decode /flatedecode] >>", pt::Ascii85(pt::Deflate(text))},
      {"<< /filter [ /a85 /lzw ] >>", pt::Ascii85(pt::Lzw(text))},
      {"<< /filter [/ahx /rl /fl] >>", pt::AsciiHex(pt::RunLength(pt::Deflate(text)))},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.dict, c.raw, PdfDecodeResult::kDecoded), text);

  // Image codecs end the chain: what they read comes back.
  EXPECT_EQ(Decode("<< /filter [/flatedecode /dctdecode] >>", pt::Deflate("JPEG"),
                   PdfDecodeResult::kImageData),
            "JPEG");
  // As the only filter, a codec hands back the raw bytes untouched, with a result that tells the
  // caller they are image data and not text.
  for (const char* codec : {"/jpxdecode", "/ccittfaxdecode", "/jbig2decode", "/dct"}) {
    EXPECT_EQ(
        Decode(std::string("<< /filter ") + codec + " >>", "raw", PdfDecodeResult::kImageData),
        "raw");
  }
  Decode("<< /filter /rot13decode >>", text, PdfDecodeResult::kFailed);
  Decode("<< /filter /asciihexdecode >>", "4g", PdfDecodeResult::kFailed);
  // Ten bytes cut the deflate data off before its end, which must be a failure and not a short
  // success.
  Decode("<< /filter /flatedecode >>", pt::Deflate(text).substr(0, 10), PdfDecodeResult::kFailed);
  Decode("<< /filter [/ascii85decode /flatedecode] >>", "Gar8O4`Ho_&A@4:~>",
         PdfDecodeResult::kFailed);
}

TEST(PdfFilters, SingleFilters) {
  std::string out;
  // The examples of the PDF reference.
  EXPECT_TRUE(DecodeLzw(std::string("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9), true, 1000, out));
  EXPECT_EQ(out, "-----A---B");
  EXPECT_TRUE(DecodeAscii85("87cURD]i,\"Ebo80~>", out));
  EXPECT_EQ(out, "Hello World!");
  // The z stands for four zero bytes and the two final digits !! add one more, five in all.
  EXPECT_TRUE(DecodeAscii85("<~z!!~>", out));
  EXPECT_EQ(out, std::string(5, '\0'));
  EXPECT_FALSE(DecodeAscii85("a~>", out));  // a lone final digit
  // The digits run from ! to u, so v is out of range.
  EXPECT_FALSE(DecodeAscii85("vvvvv", out));
  EXPECT_TRUE(DecodeAsciiHex("48 65\n6C6C 6F>ignored", out));
  EXPECT_EQ(out, "Hello");
  EXPECT_TRUE(DecodeAsciiHex("7>", out));
  EXPECT_EQ(out, "p");
  // Byte 02 copies the next three bytes, FD repeats z 257 - 253 = 4 times, and 80 ends the data
  // before "tail".
  EXPECT_TRUE(DecodeRunLength(std::string("\x02"
                                          "abc"
                                          "\xFD"
                                          "z"
                                          "\x80"
                                          "tail",
                                          11),
                              100, out));
  EXPECT_EQ(out, "abczzzz");
  // Length byte 5 promises six bytes and only two follow.
  EXPECT_FALSE(
      DecodeRunLength("\x05"
                      "ab",
                      100, out));
  EXPECT_FALSE(DecodeRunLength(std::string("\x81"
                                           "z",
                                           2),
                               10, out));  // 128 bytes over the limit

  // LZW round trips across every code width, with and without early change
  // telling the widths apart.
  std::mt19937 random(7);
  std::string varied;
  for (int i = 0; i < 200000; ++i) varied.push_back(static_cast<char>('a' + random() % 7));
  EXPECT_TRUE(DecodeLzw(pt::Lzw(varied), true, varied.size(), out));
  EXPECT_EQ(out, varied);
  // The limit is inclusive: the exact output size passes above, and one byte less fails.
  EXPECT_FALSE(DecodeLzw(pt::Lzw(varied), true, varied.size() - 1, out));
}

TEST(PdfFilters, PredictorTable) {
  std::string pixels;
  // Ten rows of 12 bytes, each four pixels of three components. The step of 37 makes neighbouring
  // bytes differ, so a wrong offset shows.
  for (int i = 0; i < 4 * 30; ++i) pixels.push_back(static_cast<char>(i * 37 % 256));
  // The predictor stays 12 while the rows are written with types 0, 1 and 2: the type byte that
  // starts each row decides how it is undone, not the predictor number.
  for (int type : {0, 1, 2}) {
    std::string data = pt::PngPredicted(pixels, 12, type, 3);
    ASSERT_TRUE(UndoPredictor(12, 3, 8, 4, data)) << type;
    EXPECT_EQ(data, pixels) << type;
  }
  // Through the stream dictionary, also as the one entry of an array.
  const std::string predicted = pt::Deflate(pt::PngPredicted(pixels, 12, 2));
  EXPECT_EQ(
      Decode("<< /filter /flatedecode /decodeparms << /predictor 12 /colors 3 /columns 4 >> >>",
             predicted, PdfDecodeResult::kDecoded),
      pixels);
  EXPECT_EQ(Decode("<< /filter [/flatedecode] /decodeparms [<< /predictor 15 /colors 3 /columns 4 "
                   ">>] >>",
                   predicted, PdfDecodeResult::kDecoded),
            pixels);
  // Parameters pair with filters by position, so null holds the place of /ahx and the dictionary
  // reaches /lzwdecode.
  EXPECT_EQ(
      Decode("<< /filter [/ahx /lzwdecode] /decodeparms [null << /predictor 10 /colors 3 "
             "/columns 4 >>] >>",
             pt::AsciiHex(pt::Lzw(pt::PngPredicted(pixels, 12, 1, 3))), PdfDecodeResult::kDecoded),
      pixels);
  // TIFF predictor 2: each byte is the difference to the one a pixel before.
  std::string tiff = "\x01\x02\x03\x01\x01\x01";
  ASSERT_TRUE(UndoPredictor(2, 3, 8, 2, tiff));
  // The second pixel 1 1 1 is added to the first, 1 2 3, and becomes 2 3 4.
  EXPECT_EQ(tiff, "\x01\x02\x03\x02\x03\x04");
  // Built from two parts because "\x09abc" would take a, b and c as more hex digits.
  std::string bad = std::string(1, '\x09') + "abc";
  EXPECT_FALSE(UndoPredictor(12, 1, 8, 3, bad));  // no PNG filter type 9
  EXPECT_FALSE(UndoPredictor(7, 1, 8, 3, bad));
}

TEST(PdfFilters, BudgetBoundsEveryStep) {
  const std::string zeros = pt::Deflate(std::string(1u << 20, '\0'));
  InflateBudget budget = InflateBudget::ForDocument();
  // The zeros inflate to 1 MiB, far over this limit although the document budget is still whole.
  budget.stream_limit = 1000;
  std::string out;
  EXPECT_EQ(DecodePdfStream("<< /filter /flatedecode >>", zeros, budget, out),
            PdfDecodeResult::kTooLarge);
  // This flag tells a stream over its own limit from a document whose budget ran out; below, the
  // second case ends in the same result with the flag unset.
  EXPECT_TRUE(budget.stream_too_large);

  budget = InflateBudget::ForDocument();
  budget.bytes_left = 1000;
  // Five runs of 128 bytes: 640 bytes, under the budget.
  EXPECT_EQ(
      DecodePdfStream("<< /filter [/flatedecode /runlengthdecode] >>",
                      pt::Deflate(std::string("\x81r\x81r\x81r\x81r\x81r\x80", 11)), budget, out),
      PdfDecodeResult::kDecoded);
  EXPECT_EQ(out, std::string(640, 'r'));
  // Set anew, so what the previous call used does not matter here.
  budget.bytes_left = 100;
  EXPECT_EQ(
      DecodePdfStream("<< /filter /lzwdecode >>", pt::Lzw(std::string(5000, 'q')), budget, out),
      PdfDecodeResult::kTooLarge);
  EXPECT_FALSE(budget.stream_too_large);
  // Every stream counts against the document.
  budget = InflateBudget::ForDocument();
  // The same budget object serves all three calls. Two streams of 1,000 bytes fit into 2,500, and
  // the 500 that can be left at most are too few for the third.
  budget.bytes_left = 2500;
  const std::string one_k = pt::Deflate(std::string(1000, 'k'));
  EXPECT_EQ(DecodePdfStream("<< /filter /fl >>", one_k, budget, out), PdfDecodeResult::kDecoded);
  EXPECT_EQ(DecodePdfStream("<< /filter /fl >>", one_k, budget, out), PdfDecodeResult::kDecoded);
  EXPECT_EQ(DecodePdfStream("<< /filter /fl >>", one_k, budget, out), PdfDecodeResult::kTooLarge);
  // For a file of 1,000 bytes the limit is 16 MiB plus 2,000, or 16,779,216 bytes.
  EXPECT_EQ(InflateBudget::ForFile(1000).stream_limit, (uint64_t{16} << 20) + 2000);
}

}  // namespace
}  // namespace vexa::modules::knowledge
