// The PDF reader's OCR step on PDFs and streams the tests write, with the
// stand-in OCR program in its fake modes (it keeps a copy of every image it
// is given).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_test_support.h"
#include "pdf_test_support.h"
#include "src/ocr_internal.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"

namespace vexa::modules::knowledge {
namespace {

using ocr_testing::ScopedEnv;
using ocr_testing::TempTree;
namespace fs = std::filesystem;
namespace pt = pdf_testing;

DocumentParseOptions OcrParseOptions() {
  const KrOcrOptions ocr = ocr_testing::StandInOptions();
  DocumentParseOptions options;
  options.executable = ocr.executable;
  options.model_dir = ocr.model_dir;
  options.timeout_ms = ocr.timeout_ms;
  return options;
}

// A JPEG-like stream: the bridge never decodes it, the fake program copies it.
PdfStream JpegStream(const std::string& tag, size_t size = 4096) {
  PdfStream stream;
  stream.dict = "<< /type /xobject /subtype /image /width 10 /height 10 /filter /dctdecode";
  stream.data = tag + std::string(size - tag.size(), 'j');
  return stream;
}

class OcrPdfStep : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set(kRapidOcrExecutableVariable, std::nullopt)
        .Set(kRapidOcrModelDirVariable, std::nullopt)
        .Set("KR_FAKE_OCR_MODE", "json")
        .Set("KR_FAKE_OCR_JSON", R"({"ocrResult":[{"text":"seen"}]})")
        .Set("KR_FAKE_OCR_COPY_TO", copies_.root().string())
        .Set("KR_FAKE_OCR_FAIL_IF", "FAIL");
  }
  // Names of the image files the program was given, sorted.
  std::vector<std::string> Received() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(copies_.root())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  size_t Calls() const { return Received().size(); }

  TempTree copies_;
  ScopedEnv env_;
};

TEST_F(OcrPdfStep, ModesAndThreshold) {
  struct Case {
    std::string mode;
    std::string text;
    int32_t min_chars;
    bool runs;
  };
  const std::string cjk27 = [] {
    std::string s;
    for (int i = 0; i < 27; ++i) s += "字";
    return s;
  }();
  const std::vector<Case> cases = {
      {"never", "", 80, false},
      {"always", std::string(500, 'x'), 80, true},
      {"sparse", "", 80, true},
      {"", "", 80, true},
      {"Always", std::string(500, 'x'), 80, false},
      {"foo", "", 80, true},
      {"sparse", std::string(79, 'x') + "    ", 80, true},
      {"sparse", std::string(80, 'x'), 80, false},
      {"sparse", cjk27, 80, false},
      {"sparse", "", 0, false},
      {"sparse", "", -5, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(copies_.root());
    fs::create_directories(copies_.root());
    ParsedDocument document;
    document.text = c.text;
    document.parser = "pdf_native";
    DocumentParseOptions options = OcrParseOptions();
    options.pdf_ocr_mode = c.mode;
    options.min_chars = c.min_chars;
    OcrPdfImages(document, {JpegStream("a")}, options);
    EXPECT_EQ(Calls(), c.runs ? 1u : 0u) << "mode '" << c.mode << "' text " << c.text.size();
    EXPECT_EQ(document.parser, c.runs ? "pdf_native+ocr" : "pdf_native");
  }
  // Disabled, or no program: nothing.
  ParsedDocument document;
  DocumentParseOptions options = OcrParseOptions();
  options.enabled = false;
  OcrPdfImages(document, {JpegStream("a")}, options);
  options = OcrParseOptions();
  options.executable = "/nonexistent/prog";
  OcrPdfImages(document, {JpegStream("a")}, options);
  EXPECT_EQ(Calls(), 0u);
  EXPECT_EQ(document.text, "");
}

TEST_F(OcrPdfStep, IndexesHeadingsAndLimits) {
  const std::vector<PdfStream> streams = {JpegStream("FAIL"), JpegStream("b"),
                                          JpegStream("small", 1500), JpegStream("c")};
  ParsedDocument document;
  document.parser = "pdf_native_tounicode";
  OcrPdfImages(document, streams, OcrParseOptions());
  // The failed call used index 0; the 1,500-byte image was never sent.
  EXPECT_EQ(document.text, "\n## ocr_image_1\nseen\n\n## ocr_image_2\nseen\n");
  EXPECT_EQ(document.parser, "pdf_native_tounicode+ocr");
  ASSERT_EQ(document.regions.size(), 2u);
  EXPECT_EQ(document.regions[0].image_index, 1);
  EXPECT_EQ(document.regions[1].image_index, 2);
  EXPECT_EQ(Calls(), 3u);

  // max_images 1: only the first convertible image, even though it fails.
  fs::remove_all(copies_.root());
  fs::create_directories(copies_.root());
  DocumentParseOptions one = OcrParseOptions();
  one.max_images = 1;
  ParsedDocument first;
  first.text = "text";
  first.parser = "pdf_native";
  OcrPdfImages(first, streams, one);
  EXPECT_EQ(first.text, "text");
  EXPECT_EQ(first.parser, "pdf_native");
  EXPECT_EQ(Calls(), 1u);

  // max_images 0: up to 32 calls.
  fs::remove_all(copies_.root());
  fs::create_directories(copies_.root());
  DocumentParseOptions zero = OcrParseOptions();
  zero.max_images = 0;
  std::vector<PdfStream> many(40, JpegStream("m"));
  ParsedDocument lots;
  OcrPdfImages(lots, many, zero);
  EXPECT_EQ(Calls(), 32u);
  EXPECT_EQ(lots.parser, "+ocr");
}

TEST(OcrPdfImage, ExtractTable) {
  struct Case {
    const char* name;
    std::string dict;
    size_t data_size;
    bool ok;
    std::string header;  // "" for ".jpg"
  };
  const std::vector<Case> cases = {
      {"gray", "/subtype/image /width 100 /height 100 /colorspace /devicegray /filter /flatedecode",
       10000, true, "P5\n100 100\n255\n"},
      {"gray short", "/width 100 /height 100 /devicegray /flatedecode", 9999, false, ""},
      {"no colour space rgb", "/width 100 /height 100 /flatedecode", 30000, true,
       "P6\n100 100\n255\n"},
      {"no colour space gray", "/width 100 /height 100 /flatedecode", 10000, true,
       "P5\n100 100\n255\n"},
      {"no colour space short", "/width 100 /height 100 /flatedecode", 5000, false, ""},
      {"no colour space no size", "/flatedecode", 5000, false, ""},
      {"predictor 2", "/width 100 /height 100 /devicegray /flatedecode /decodeparms<</predictor 2",
       10000, false, ""},
      {"predictor 1", "/width 100 /height 100 /devicegray /flatedecode /predictor 1", 10000, true,
       "P5\n100 100\n255\n"},
      {"1 bit", "/width 100 /height 100 /devicegray /bitspercomponent 1", 10000, false, ""},
      {"16 bit", "/width 100 /height 100 /devicegray /bitspercomponent 16", 20000, false, ""},
      {"jpx", "/width 100 /height 100 /jpxdecode", 10000, false, ""},
      {"other filter", "/width 100 /height 100 /devicegray /filter /lzwdecode", 10000, false, ""},
      {"dct", "/width 100 /height 100 /dctdecode", 3000, true, ""},
      {"near 2^31", "/width 46341 /height 46341 /devicergb", 10000, false, ""},
      {"near 2^32 no colour", "/width 65536 /height 65536", 10000, false, ""},
      {"huge", "/width 99999999999999999999 /height 2 /devicegray", 10000, false, ""},
      {"negative", "/width -100 /height -100 /devicegray", 10000, false, ""},
      {"empty data", "/dctdecode", 0, false, ""},
  };
  for (const Case& c : cases) {
    PdfStream stream{c.dict, std::string(c.data_size, '\x7f')};
    std::string bytes;
    std::string extension;
    EXPECT_EQ(ExtractPdfImage(stream, bytes, extension), c.ok) << c.name;
    if (!c.ok) continue;
    if (c.header.empty()) {
      EXPECT_EQ(extension, ".jpg") << c.name;
      EXPECT_EQ(bytes, stream.data) << c.name;
    } else {
      EXPECT_EQ(extension, ".ppm") << c.name;
      EXPECT_EQ(bytes.substr(0, c.header.size()), c.header) << c.name;
      const size_t channels = c.header[1] == '5' ? 1 : 3;
      EXPECT_EQ(bytes.size(), c.header.size() + 100 * 100 * channels) << c.name;
    }
  }
  EXPECT_EQ(MakePnmImage(std::string(12, 'p'), 2, 2, 8, false).size(), 11u + 12u);
  EXPECT_EQ(MakePnmImage(std::string(12, 'p'), 2, 2, 8, true), "P5\n2 2\n255\npppp");
  EXPECT_EQ(MakePnmImage(std::string(11, 'p'), 2, 2, 8, false), "");
  EXPECT_EQ(PdfDictInt("/width  42 /height", "/width"), 42);
  EXPECT_EQ(PdfDictInt("/widthx 42", "/width"), -1);
  EXPECT_EQ(PdfDictInt("/widths 7", "/width"), -1);
  EXPECT_EQ(PdfDictInt("/width -3", "/width"), -3);
  EXPECT_EQ(PdfDictInt("/height 3", "/width"), -1);
}

TEST_F(OcrPdfStep, FlateGrayImageInAWrittenPdf) {
  std::string pixels(10000, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i % 251);
  const std::string pdf =
      pt::Pdf(pt::FlateObject(4,
                              "/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace "
                              "/DeviceGray /BitsPerComponent 8",
                              pixels));
  const DocumentParseOptions options = OcrParseOptions();
  const auto parsed = ParseDocumentBytes(pdf, "scan.pdf", "", &options);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message;
  EXPECT_EQ(parsed.value.parser, "pdf_native+ocr");
  EXPECT_NE(parsed.value.text.find("## ocr_image_0\nseen"), std::string::npos);
  const std::vector<std::string> names = Received();
  ASSERT_EQ(names.size(), 1u);
  const std::string received = ocr_testing::ReadFile(copies_.root() / names[0]);
  EXPECT_EQ(received.size(), 10015u);
  EXPECT_EQ(received.substr(0, 15), "P5\n100 100\n255\n");
  EXPECT_EQ(received.substr(15), pixels);
  EXPECT_TRUE(names[0].size() > 4 && names[0].substr(names[0].size() - 4) == ".ppm");
}

}  // namespace
}  // namespace vexa::modules::knowledge
