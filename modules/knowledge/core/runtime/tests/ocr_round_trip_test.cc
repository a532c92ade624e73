// Real recognition: ImageMagick renders a line of text, the stand-in OCR
// program reads it with libtesseract, and the text and regions travel
// through the parser and the ingest pipeline into chunk metadata.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest_test_fixture.h"
#include "ocr_test_support.h"
#include "pdf_test_support.h"
#include "src/ocr_internal.h"
#include "vexa/modules/knowledge/ingest/document_parser.h"

namespace vexa::modules::knowledge {
namespace {

using ocr_testing::ReadFile;
using ocr_testing::ScopedEnv;
using ocr_testing::TempTree;
namespace fs = std::filesystem;

// Renders "Hello World 2024" in DejaVu Sans; empty path when ImageMagick fails.
fs::path Render(const TempTree& tree, const std::string& name) {
  const fs::path out = tree.root() / name;
  // The extension of `out` selects the image format, so one command serves both PNG and JPEG.
  // Single quotes keep a path with spaces in one piece.
  const std::string command =
      "convert -size 900x160 xc:white -font DejaVu-Sans -pointsize 56 -fill black "
      "-annotate +30+105 'Hello World 2024' -quality 92 '" +
      out.string() + "' 2>/dev/null";
  // Both conditions count: a zero exit status alone doesn't prove that the file was written.
  return std::system(command.c_str()) == 0 && fs::exists(out) ? out : fs::path();
}

// Program and model folder come from macros that the build must define. The limit of 60000 ms
// leaves a real recognition run a full minute.
DocumentParseOptions RealOptions() {
  DocumentParseOptions options;
  options.executable = KR_OCR_PROGRAM;
  options.model_dir = KR_TESSDATA_DIR;
  options.timeout_ms = 60000;
  return options;
}

class OcrRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any parsing, so that the tests rest on RealOptions and not on variables of the
    // surrounding shell.
    env_.Set("KR_FAKE_OCR_MODE", std::nullopt)
        .Set(kRapidOcrExecutableVariable, std::nullopt)
        .Set(kRapidOcrModelDirVariable, std::nullopt);
    png_ = Render(tree_, "hello.png");
    jpg_ = Render(tree_, "hello.jpg");
    // A machine without ImageMagick fails these tests; they aren't skipped.
    ASSERT_FALSE(png_.empty());
    ASSERT_FALSE(jpg_.empty());
  }
  TempTree tree_;
  ScopedEnv env_;
  fs::path png_;
  fs::path jpg_;
};

TEST_F(OcrRoundTrip, PngThroughTheParser) {
  const DocumentParseOptions options = RealOptions();
  const auto parsed = ParseDocumentBytes(ReadFile(png_), "hello.png", "", &options);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message;
  // The parser name shows which route the bytes took; without this check, text from another route
  // could pass.
  EXPECT_EQ(parsed.value.parser, "image_ocr_rapidocr") << parsed.value.text;
  EXPECT_NE(parsed.value.text.find("Hello World 2024"), std::string::npos) << parsed.value.text;
  ASSERT_FALSE(parsed.value.regions.empty());
  const KrOcrRegion& region = parsed.value.regions.front();
  // Strict comparisons, so a box without width or height fails, as does an untouched one with all
  // sides equal.
  EXPECT_GT(region.right, region.left);
  EXPECT_GT(region.bottom, region.top);
  EXPECT_GT(region.confidence, 0.5f);
  EXPECT_LE(region.confidence, 1.0f);
}

TEST_F(OcrRoundTrip, JpegInsideAPdf) {
  const std::string jpeg = ReadFile(jpg_);
  // Stops before the PDF is built if the rendered image has fewer than 2048 bytes.
  ASSERT_GE(jpeg.size(), 2048u);
  // /DCTDecode means the stream is a JPEG, so the file's bytes go in unchanged. Width and height
  // repeat the 900x160 canvas of Render and must change with it.
  const std::string pdf = pdf_testing::Pdf(pdf_testing::StreamObject(
      5,
      "/Type /XObject /Subtype /Image /Width 900 /Height 160 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode",
      jpeg));
  const DocumentParseOptions options = RealOptions();
  const auto parsed = ParseDocumentBytes(pdf, "scan.pdf", "", &options);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message;
  EXPECT_EQ(parsed.value.parser, "pdf_native+ocr");
  // Recognized text stands under a heading with the image's index, 0 for the only image here.
  EXPECT_NE(parsed.value.text.find("## ocr_image_0\n"), std::string::npos);
  EXPECT_NE(parsed.value.text.find("Hello World 2024"), std::string::npos) << parsed.value.text;
}

// Uses PDFs from an outside tool in place of the hand-built one above, so img2pdf has to be
// installed; a non-zero exit status ends the test.
TEST_F(OcrRoundTrip, Img2pdfJpegAndPngAreRead) {
  const fs::path jpeg_pdf = tree_.root() / "jpeg.pdf";
  const fs::path png_pdf = tree_.root() / "png.pdf";
  ASSERT_EQ(
      std::system(
          ("img2pdf '" + jpg_.string() + "' -o '" + jpeg_pdf.string() + "' 2>/dev/null").c_str()),
      0);
  ASSERT_EQ(
      std::system(
          ("img2pdf '" + png_.string() + "' -o '" + png_pdf.string() + "' 2>/dev/null").c_str()),
      0);
  const DocumentParseOptions options = RealOptions();
  const auto from_jpeg = ParseDocumentBytes(ReadFile(jpeg_pdf), "jpeg.pdf", "", &options);
  ASSERT_TRUE(from_jpeg.ok()) << from_jpeg.error.message;
  EXPECT_EQ(from_jpeg.value.parser, "pdf_native+ocr");
  EXPECT_NE(from_jpeg.value.text.find("Hello World 2024"), std::string::npos);
  // img2pdf writes the PNG's pixels Flate-compressed with PNG predictors in
  // a nested /DecodeParms dictionary: they are undone and sent as a PNG.
  const auto from_png = ParseDocumentBytes(ReadFile(png_pdf), "png.pdf", "", &options);
  ASSERT_TRUE(from_png.ok()) << from_png.error.message;
  EXPECT_EQ(from_png.value.parser, "pdf_native+ocr");
  EXPECT_NE(from_png.value.text.find("Hello World 2024"), std::string::npos);
}

TEST_F(OcrRoundTrip, IngestStoresTheRegions) {
  // The callback puts the real OCR options in place before the runtime is built, as they are part
  // of its configuration.
  ingest_testing::IngestFixture fx(
      nullptr, [](KnowledgeRuntimeConfig& config) { config.document_parse = RealOptions(); });
  // Gives a path and no inline content, so the image is read from disk.
  IngestFileRequest request = fx.Request();
  request.path = png_.string();
  const auto job = fx.runtime().IngestFile(request);
  ASSERT_TRUE(job.ok()) << job.error.message;
  const std::vector<std::string> metadata = fx.ChunkMetadata(job.value.document_id);
  ASSERT_FALSE(metadata.empty());
  bool found = false;
  for (const std::string& text : metadata) {
    const nlohmann::json meta = nlohmann::json::parse(text);
    // Chunks without regions are passed over. `found` then makes sure that at least one had them,
    // as the loop would otherwise pass without checking anything.
    if (!meta.contains("ocr_regions")) continue;
    found = true;
    EXPECT_EQ(meta.value("source", ""), "ocr");
    ASSERT_TRUE(meta["ocr_regions"].is_array());
    ASSERT_FALSE(meta["ocr_regions"].empty());
    // Looks for "Hello" alone, so the check holds whether the first region covers one word or the
    // whole line.
    EXPECT_NE(meta["ocr_regions"][0].value("text", "").find("Hello"), std::string::npos);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vexa::modules::knowledge
