/*
 * Pins the helpers that prepare content for ingestion: Base64 decoding, staging file names, chunk
 * metadata as JSON, and the choice of OCR regions that belong to a chunk. Each is tested as a
 * plain function of its arguments, with no files or services involved. Metadata is compared as
 * whole strings, so key order and number format are part of the expected result.
 */
#include "src/ingest_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/ingest/ingest_pipeline.h"

namespace vexa::modules::knowledge {
namespace {

TEST(DecodeBase64ContentTest, Cases) {
  // Invalid input gives an empty string, the same as empty input, so the result alone does not
  // tell the two apart. The AP8A row decodes to 00 FF 00 and shows that NUL bytes survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8g d29y\tbGQ=", "hello world"},
      {"YQ==", "a"},
      {"AP8A", std::string("\x00\xFF\x00", 3)},
      {"", ""},
      {" \n\t\r", ""},
      {"====", ""},        // padding alone
      {"YQ===", ""},       // more padding than a group can have
      {"aGVsbG8@", ""},    // a byte outside the alphabet
      {"aGk=aGk=", ""},    // padding before the end
      {"aGVsbG8-", ""},    // the URL-safe alphabet is not standard Base64
      {"aGVs\vbG8=", ""},  // only spaces, tabs, CR and LF are removed
  };
  for (const auto& [in, out] : cases) {
    // PrintToString escapes control characters, so a row with a vertical tab or CR LF stays
    // readable in a failure.
    EXPECT_EQ(DecodeBase64Content(in), out) << testing::PrintToString(in);
  }
}

TEST(DecodeBase64ContentTest, LargeInputDecodesInPieces) {
  std::string encoded;
  for (int i = 0; i < 60000; ++i) encoded += "QUJD";  // "ABC"
  // 60000 groups of four characters give 60000 times 3, or 180000 bytes. The last three bytes are
  // checked as well, since a wrongly joined piece could keep the size right.
  const std::string decoded = DecodeBase64Content(encoded);
  ASSERT_EQ(decoded.size(), 180000u);
  EXPECT_EQ(decoded.substr(179997), "ABC");
}

TEST(StagingFileNameTest, Cases) {
  struct Case {
    std::string path, title, name;
  };
  // The title is used only when the path is empty: "dir/" has no last component, yet it yields
  // upload.bin and not t.txt. Path and title are both cut after the last separator, then each
  // forbidden character becomes one underscore; the seven left in the title row plus the joining
  // one make eight.
  const std::vector<Case> cases = {
      {"C:\\docs\\a:b?.txt", "", "J_a_b_.txt"},
      {"", "", "J_upload.bin"},
      {"", "x/<>:\"|?*", "J________"},
      {"dir/", "t.txt", "J_upload.bin"},
      {"/\xE6\x96\x87.md", "", "J_\xE6\x96\x87.md"},
      {"plain", "ignored", "J_plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(StagingFileName("J", c.path, c.title), c.name) << c.path;
}

TEST(ChunkMetadataJsonTest, KeysAreSortedAndTextIsRepaired) {
  EXPECT_EQ(ChunkMetadataJson("fixed", "body", "", {}),
            R"({"section_path":"","semantic_type":"body","strategy":"fixed"})");
  EXPECT_EQ(ChunkMetadataJson("semantic", "heading", "A \xE2\x80\xBA B", {}),
            "{\"section_path\":\"A \xE2\x80\xBA B\",\"semantic_type\":\"heading\","
            "\"strategy\":\"semantic\"}");
  // A Latin-1 byte becomes its character; each byte of an encoded
  // surrogate becomes U+FFFD.
  EXPECT_EQ(ChunkMetadataJson("s", "body", "caf\xE9 \xED\xA0\x80", {}),
            "{\"section_path\":\"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
            "\"semantic_type\":\"body\","
            "\"strategy\":\"s\"}");

  // These values are exact in binary floating point, so widening them for JSON adds no stray
  // digits to the expected text.
  KrOcrRegion region;
  region.text = "Name";
  region.left = 1.5f;
  region.top = 2.0f;
  region.right = 10.25f;
  region.bottom = 4.0f;
  region.confidence = 0.5f;
  region.image_index = 2;
  // The ocr_regions and source keys appear only when regions are given; the calls above expect
  // neither.
  EXPECT_EQ(ChunkMetadataJson("semantic", "body", "", {region}),
            R"({"ocr_regions":[{"bottom":4.0,"confidence":0.5,"image_index":2,"left":1.5,)"
            R"("right":10.25,"text":"Name","top":2.0}],"section_path":"","semantic_type":"body",)"
            R"("source":"ocr","strategy":"semantic"})");
}

KrOcrRegion Region(const std::string& text, int index) {
  KrOcrRegion region;
  region.text = text;
  region.image_index = index;
  return region;
}

TEST(SelectOcrRegionsForChunkTest, KeepsMatchingRegionsInOrderUpToTheLimit) {
  std::vector<KrOcrRegion> regions;
  std::string chunk;
  for (int i = 0; i < 60; ++i) {
    // The closing "x" keeps one label from being part of another: "w1" would be found inside
    // "w10", but "w1x" is not in "w10x".
    const std::string text = "w" + std::to_string(i) + "x";
    regions.push_back(Region(text, i));
    chunk += text + " ";
  }
  // Both extra regions land among the first 48, so they must be skipped without using up the
  // limit. An empty text is found in any string and therefore needs its own exclusion.
  regions.insert(regions.begin() + 5, Region("absent", 99));
  regions.insert(regions.begin() + 7, Region("", 98));
  const std::vector<KrOcrRegion> selected = SelectOcrRegionsForChunk(regions, chunk, 48);
  ASSERT_EQ(selected.size(), 48u);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(selected[static_cast<size_t>(i)].image_index, i);

  // A limit of zero means no regions, not an unlimited number.
  EXPECT_TRUE(SelectOcrRegionsForChunk({}, chunk, 48).empty());
  EXPECT_TRUE(SelectOcrRegionsForChunk(regions, "", 48).empty());
  EXPECT_TRUE(SelectOcrRegionsForChunk(regions, chunk, 0).empty());
  EXPECT_TRUE(SelectOcrRegionsForChunk(regions, "nothing here", 48).empty());
}

}  // namespace
}  // namespace vexa::modules::knowledge
