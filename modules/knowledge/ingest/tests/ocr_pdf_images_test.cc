// The PDF reader's OCR step on PDFs and streams the tests write, with the
// stand-in OCR program in its fake modes (it keeps a copy of every image it
// is given).
#include <zlib.h>

#include <algorithm>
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

// Runs the OCR step for PDF images, both directly through OcrPdfImages and through a whole parse
// with ParseDocumentBytes. The fixture makes the fake program copy its input into a temporary
// directory, so tests count calls by listing that directory and decode the copies with ReadPng to
// compare pixels. A test that counts several runs has to empty the directory between them.
// OcrParseOptions fills in the program, models and timeout and leaves the other options at their
// defaults. ExtractPdfImage and its helpers are tested without the program.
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
  // The tag leads the data, which lets the fake program recognise "FAIL". The size must be at
  // least the tag's length, or the unsigned subtraction wraps; "small" with 1500 gives 5 + 1495
  // bytes.
  stream.data = tag + std::string(size - tag.size(), 'j');
  return stream;
}

// GoogleTest builds a new fixture for each test, so the copies of one test never count in another.
class OcrPdfStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two path variables are cleared so that settings of the machine cannot interfere with the
    // paths in the options. Each successful call answers with the single text "seen", which makes
    // the results easy to count in the document.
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
    // The order of a directory iterator is unspecified, so sorting is what makes the list
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Relies on each call leaving one copy under a name of its own. Calls that fail leave a copy too
  // and are counted.
  size_t Calls() const { return Received().size(); }

  // Members are destroyed in reverse order, so env_ goes before the directory that its variable
  // names.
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
  // 27 characters of three UTF-8 bytes each make 81 bytes, just over the threshold of 80. The row
  // expects no OCR, so the threshold counts bytes and not characters.
  const std::string cjk27 = [] {
    std::string s;
    for (int i = 0; i < 27; ++i) s += "字";
    return s;
  }();
  // Empty and unknown modes behave like "sparse". Mode names are case-sensitive: "Always" falls
  // back to sparse, where 500 bytes are plenty. The 79 letters with four trailing spaces are 83
  // bytes but still run, so the trailing blanks do not count. With a threshold of 0 or less no
  // text is short enough.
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
    // The directory must exist again before the run, because the program copies into it and
    // Received throws when it cannot open it.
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
  // Fresh options switch OCR back on, so the missing program is the one reason left for doing
  // nothing.
  options = OcrParseOptions();
  options.executable = "/nonexistent/prog";
  OcrPdfImages(document, {JpegStream("a")}, options);
  // One count covers both runs. It starts from zero because the last table row emptied the
  // directory and made no call.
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
  // The calls are for "FAIL", "b" and "c".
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
  // A run that recognises nothing leaves the parser name as it was, even though the program was
  // called.
  EXPECT_EQ(first.parser, "pdf_native");
  EXPECT_EQ(Calls(), 1u);

  // max_images 0: up to 32 calls.
  fs::remove_all(copies_.root());
  fs::create_directories(copies_.root());
  DocumentParseOptions zero = OcrParseOptions();
  zero.max_images = 0;
  // The streams are identical, so reaching 32 calls also shows that equal images are each sent
  // again.
  std::vector<PdfStream> many(40, JpegStream("m"));
  ParsedDocument lots;
  OcrPdfImages(lots, many, zero);
  EXPECT_EQ(Calls(), 32u);
  // The parser name was empty before, which leaves just the suffix.
  EXPECT_EQ(lots.parser, "+ocr");
}

// What a PNG file the reader wrote holds: its header fields and its rows
// (filter bytes removed; the writer uses filter 0 only).
struct PngContents {
  // Set as the very last step of ReadPng. Other fields may already be filled when it is false, so
  // check it before using them.
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  int bits = 0;
  // The PNG colour type: 0 is gray, 2 is RGB and 3 is palette indexes.
  int colour = 0;
  std::string palette;
  std::string pixels;
};

// Needs four bytes from at onwards. The casts through unsigned char keep bytes above 0x7f from
// being sign-extended into the upper bits, and widening comes before the shift so that the top
// byte fits. The bytes 00 00 00 64 give 100.
uint32_t BigEndian32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         static_cast<unsigned char>(s[at + 3]);
}

// Checks the signature, walks the chunks, joins the image data, inflates it and strips the filter
// byte from each row. Any mismatch returns early with ok still false.
PngContents ReadPng(const std::string& png) {
  PngContents out;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return out;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes is the
  // smallest and also the overhead added to each step.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = BigEndian32(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    const uint32_t crc = BigEndian32(png, at + 8 + length);
    // The CRC covers the type and the data but not the length field, hence the start at at + 4 and
    // the extra 4 bytes.
    const auto expected = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4));
    if (crc != expected) return out;
    if (type == "IHDR") {
      out.width = BigEndian32(data, 0);
      out.height = BigEndian32(data, 4);
      out.bits = static_cast<unsigned char>(data[8]);
      out.colour = static_cast<unsigned char>(data[9]);
    } else if (type == "PLTE") {
      out.palette = data;
    } else if (type == "IDAT") {
      // Several IDAT chunks form one zlib stream, so they have to be joined before inflating.
      idat += data;
    }
    at += 12 + length;
  }
  // An upper bound for the inflated rows: four bytes per pixel plus room for the filter bytes. At
  // 100 x 100 that is 40,416 bytes, while RGB needs 30,100. uncompress then puts the real length
  // into size.
  std::string rows(static_cast<size_t>(out.height) * 4 * (out.width + 1) + 16, '\0');
  uLongf size = static_cast<uLongf>(rows.size());
  if (uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                 reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK) {
    return out;
  }
  rows.resize(size);
  const int channels = out.colour == 2 ? 3 : 1;
  // Rows are padded to whole bytes: 100 pixels of 1 bit take (100 + 7) / 8 = 13 bytes, and 100 RGB
  // pixels of 8 bits take 300.
  const size_t row = (size_t{out.width} * static_cast<size_t>(channels * out.bits) + 7) / 8;
  if (rows.size() != out.height * (row + 1)) return out;
  for (size_t y = 0; y < out.height; ++y) {
    // With another filter the bytes would be differences to their neighbours rather than samples,
    // so such a row is refused.
    if (rows[y * (row + 1)] != '\0') return out;
    out.pixels += rows.substr(y * (row + 1) + 1, row);
  }
  out.ok = true;
  return out;
}

// Sizes sit at or just below what 100 x 100 pixels need: 10,000 bytes for gray, 1,300 for 1 bit at
// 13 bytes a row, 40,000 for CMYK. Without a colour space the size decides: 30,000 bytes mean RGB,
// 10,000 gray, and 5,000 fit neither.
TEST(OcrPdfImage, ExtractTable) {
  struct Case {
    const char* name;
    std::string dict;
    size_t data_size;
    bool ok;
    int colour;  // PNG colour type; -1 for ".jpg"
    int bits;
  };
  // The large sizes target integer overflow. 46341 squared is 2,147,488,281, just past the signed
  // 32-bit maximum, and 65536 squared wraps to 0 in 32 bits, which any amount of data would seem
  // to satisfy. The 20-digit width does not fit into 64 bits either.
  const std::vector<Case> cases = {
      {"gray", "/subtype/image /width 100 /height 100 /colorspace /devicegray /filter /flatedecode",
       10000, true, 0, 8},
      {"gray short", "/width 100 /height 100 /devicegray /flatedecode", 9999, false, 0, 0},
      {"no colour space rgb", "/width 100 /height 100 /flatedecode", 30000, true, 2, 8},
      {"no colour space gray", "/width 100 /height 100 /flatedecode", 10000, true, 0, 8},
      {"no colour space short", "/width 100 /height 100 /flatedecode", 5000, false, 0, 0},
      {"no colour space no size", "/flatedecode", 5000, false, 0, 0},
      // The reader hands over decoded data: predictors are undone already.
      {"predictor 2", "/width 100 /height 100 /devicegray /flatedecode /decodeparms<</predictor 2",
       10000, true, 0, 8},
      {"predictor 1", "/width 100 /height 100 /devicegray /flatedecode /predictor 1", 10000, true,
       0, 8},
      {"1 bit", "/width 100 /height 100 /devicegray /bitspercomponent 1", 1300, true, 0, 1},
      {"1 bit short", "/width 100 /height 100 /devicegray /bitspercomponent 1", 1299, false, 0, 0},
      {"image mask", "/width 100 /height 100 /imagemask true", 1300, true, 0, 1},
      {"16 bit", "/width 100 /height 100 /devicegray /bitspercomponent 16", 20000, false, 0, 0},
      {"indexed", "/width 100 /height 100 /colorspace [/indexed /devicergb 1 <000000ffffff>]",
       10000, true, 3, 8},
      {"indexed without table", "/width 100 /height 100 /colorspace [/indexed /devicergb 1 9 0 r]",
       10000, false, 0, 0},
      {"cmyk", "/width 100 /height 100 /devicecmyk", 40000, true, 2, 8},
      {"jpx", "/width 100 /height 100 /jpxdecode", 10000, false, 0, 0},
      {"ccitt", "/width 100 /height 100 /filter /ccittfaxdecode", 10000, false, 0, 0},
      {"jbig2", "/width 100 /height 100 /filter /jbig2decode", 10000, false, 0, 0},
      {"lzw, decoded", "/width 100 /height 100 /devicegray /filter /lzwdecode", 10000, true, 0, 8},
      {"dct", "/width 100 /height 100 /dctdecode", 3000, true, -1, 0},
      {"flate then dct", "/width 100 /height 100 /filter [/flatedecode /dctdecode]", 3000, true, -1,
       0},
      {"near 2^31", "/width 46341 /height 46341 /devicergb", 10000, false, 0, 0},
      {"near 2^32 no colour", "/width 65536 /height 65536", 10000, false, 0, 0},
      {"huge", "/width 99999999999999999999 /height 2 /devicegray", 10000, false, 0, 0},
      {"negative", "/width -100 /height -100 /devicegray", 10000, false, 0, 0},
      {"empty data", "/dctdecode", 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The third member is the resolved palette, empty here, so the indexed rows depend on a table
    // inside the dictionary.
    PdfStream stream{c.dict, std::string(c.data_size, '\x7f'), ""};
    std::string bytes;
    std::string extension;
    EXPECT_EQ(ExtractPdfImage(stream, bytes, extension), c.ok) << c.name;
    if (!c.ok) continue;
    if (c.colour < 0) {
      EXPECT_EQ(extension, ".jpg") << c.name;
      // JPEG data passes through byte for byte, which is why the filler need not be a real JPEG.
      EXPECT_EQ(bytes, stream.data) << c.name;
      continue;
    }
    EXPECT_EQ(extension, ".png") << c.name;
    const PngContents png = ReadPng(bytes);
    ASSERT_TRUE(png.ok) << c.name;
    EXPECT_EQ(png.width, 100u) << c.name;
    EXPECT_EQ(png.height, 100u) << c.name;
    EXPECT_EQ(png.colour, c.colour) << c.name;
    EXPECT_EQ(png.bits, c.bits) << c.name;
    const size_t row = (100 * (c.colour == 2 ? 3 : 1) * static_cast<size_t>(c.bits) + 7) / 8;
    EXPECT_EQ(png.pixels.size(), row * 100) << c.name;
  }
  // CMYK becomes RGB: no ink is white, full key black.
  PdfStream cmyk{"/width 2 /height 1 /devicecmyk", std::string("\0\0\0\0\0\0\0\xff", 8), ""};
  std::string bytes;
  std::string extension;
  ASSERT_TRUE(ExtractPdfImage(cmyk, bytes, extension));
  // The explicit length is needed because the text holds zero bytes, which would otherwise end the
  // literal early.
  EXPECT_EQ(ReadPng(bytes).pixels, std::string("\xff\xff\xff\0\0\0", 6));
  // A palette the reader resolved from a reference is used as it stands.
  PdfStream indexed{"/width 2 /height 1 /colorspace [/indexed /devicergb 1 7 0 r]",
                    std::string("\0\1", 2), std::string("\x10\x20\x30\x40\x50\x60", 6)};
  ASSERT_TRUE(ExtractPdfImage(indexed, bytes, extension));
  EXPECT_EQ(ReadPng(bytes).palette, indexed.palette);
  // The pixels stay palette indexes and are not expanded to colours.
  EXPECT_EQ(ReadPng(bytes).pixels, indexed.data);
  // The header is 11 bytes, three for the magic line and four each for "2 2" and "255" with their
  // line ends; 2 x 2 RGB pixels add 12.
  EXPECT_EQ(MakePnmImage(std::string(12, 'p'), 2, 2, 8, false).size(), 11u + 12u);
  // Gray needs just 4 of the 12 bytes and the surplus is dropped, whereas one byte too few, as in
  // the next check, gives an empty result.
  EXPECT_EQ(MakePnmImage(std::string(12, 'p'), 2, 2, 8, true), "P5\n2 2\n255\npppp");
  EXPECT_EQ(MakePnmImage(std::string(11, 'p'), 2, 2, 8, false), "");
  EXPECT_EQ(PdfDictInt("/width  42 /height", "/width"), 42);
  // A longer name that merely starts with the key is no match; -1 is the answer for a missing key.
  EXPECT_EQ(PdfDictInt("/widthx 42", "/width"), -1);
  EXPECT_EQ(PdfDictInt("/widths 7", "/width"), -1);
  EXPECT_EQ(PdfDictInt("/width -3", "/width"), -3);
  EXPECT_EQ(PdfDictInt("/height 3", "/width"), -1);
}

TEST_F(OcrPdfStep, FlateGrayImageInAWrittenPdf) {
  std::string pixels(10000, '\0');
  // 251 is no divisor or multiple of the width, so rows start at 0, 100, 200, 49 and so on, and
  // shifted or swapped rows would show.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i % 251);
  const std::string pdf =
      pt::Pdf(pt::FlateObject(4,
                              "/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace "
                              "/DeviceGray /BitsPerComponent 8",
                              pixels));
  // No mode is set; the page has no text, so the default already runs OCR.
  const DocumentParseOptions options = OcrParseOptions();
  const auto parsed = ParseDocumentBytes(pdf, "scan.pdf", "", &options);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message;
  EXPECT_EQ(parsed.value.parser, "pdf_native+ocr");
  EXPECT_NE(parsed.value.text.find("## ocr_image_0\nseen"), std::string::npos);
  const std::vector<std::string> names = Received();
  ASSERT_EQ(names.size(), 1u);
  const PngContents png = ReadPng(ocr_testing::ReadFile(copies_.root() / names[0]));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.colour, 0);
  EXPECT_EQ(png.pixels, pixels);
  // The length is tested first because the subtraction would wrap for a shorter name.
  EXPECT_TRUE(names[0].size() > 4 && names[0].substr(names[0].size() - 4) == ".png");
}

// How img2pdf and scanners store a page: Flate with a PNG predictor, the
// parameters in a nested dictionary at the end of the image's dictionary;
// an RGB image whose palette lies in another object follows.
TEST_F(OcrPdfStep, PredictedAndIndexedImagesReachTheProgram) {
  std::string gray(120 * 90, '\0');
  // Each row starts 72 higher than the one before, modulo 256, since 7 x 120 is 840. Neighbouring
  // rows therefore differ, and a predictor undone wrongly would change the pixels.
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<char>((i * 7) % 256);
  std::string indices(60 * 50, '\0');
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<char>(i % 3);
  const std::string palette("\x00\x00\x00\x80\x80\x80\xff\xff\xff", 9);
  // Columns must equal the image width, because the predictor's row length is derived from it. The
  // palette is object 5, which the reference "5 0 R" names, and its highest index 2 means three
  // entries of three bytes.
  const std::string pdf = pt::Pdf(
      pt::StreamObject(4,
                       "/Type /XObject /Subtype /Image /Width 120 /Height 90 /ColorSpace "
                       "/DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << "
                       "/Predictor 15 /Colors 1 /Columns 120 >>",
                       pt::Deflate(pt::PngPredicted(gray, 120, 2))) +
      pt::StreamObject(5, "", palette) +
      pt::StreamObject(6,
                       "/Type /XObject /Subtype /Image /Width 60 /Height 50 /ColorSpace "
                       "[/Indexed /DeviceRGB 2 5 0 R] /BitsPerComponent 8 /Filter /LZWDecode",
                       pt::Lzw(indices)));
  DocumentParseOptions options = OcrParseOptions();
  options.pdf_ocr_mode = "always";
  const auto parsed = ParseDocumentBytes(pdf, "scan.pdf", "", &options);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message;
  const std::vector<std::string> names = Received();
  ASSERT_EQ(names.size(), 2u);
  std::vector<PngContents> images;
  for (const std::string& name : names) {
    images.push_back(ReadPng(ocr_testing::ReadFile(copies_.root() / name)));
  }
  // File names need not follow the order in the PDF, so the images are told apart by width: 120
  // first, then 60.
  std::sort(images.begin(), images.end(),
            [](const PngContents& a, const PngContents& b) { return a.width > b.width; });
  ASSERT_TRUE(images[0].ok);
  EXPECT_EQ(images[0].pixels, gray);
  ASSERT_TRUE(images[1].ok);
  EXPECT_EQ(images[1].colour, 3);
  EXPECT_EQ(images[1].palette, palette);
  // Equal indexes show that the LZW data was decoded before the image was written.
  EXPECT_EQ(images[1].pixels, indices);
}

}  // namespace
}  // namespace vexa::modules::knowledge
