// Layout rebuilding: region tables, and random region sets that must never
// crash, must give the same text twice and must keep every region text.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_test_support.h"
#include "vexa/modules/knowledge/ingest/ocr.h"

namespace vexa::modules::knowledge {
namespace {

using ocr_testing::Region;

// Passes positioned regions to KrOcrRebuildLayout and checks the text it builds, with exact
// strings for hand-placed sets and with general properties for random ones. Coordinates run left,
// top, right, bottom with y growing downwards, and an optional last argument gives the image. The
// fixed cases start from the default options that BridgeOptions returns and change just the
// switches they are about, while the random test draws its switches itself.
KrOcrLayoutOptions BridgeOptions() {
  KrOcrLayoutOptions options;  // as the bridge sets them
  return options;
}

TEST(OcrLayout, Table) {
  struct Case {
    const char* name;
    std::vector<KrOcrRegion> regions;
    std::string expect;
    // The default lets rows leave the flag out; just the row about unmerged pairs sets it to
    // false.
    bool merge = true;
  };
  // Horizontal gaps run from one right edge to the next left edge. With text 20 high, 你好 ending at
  // 40 and 世界 starting at 50 join directly, while a start at 60 leaves a full text height and gets
  // a space. Vertically, one, two and three are 5 apart, but four starts 130 below the end of
  // three, so a blank line goes before it.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"blank texts fall back to the join",
       {Region(" ", 0, 0, 10, 10), Region("\t", 0, 20, 10, 30)},
       " \n\t"},
      {"one image has no header", {Region("Hello", 0, 0, 50, 20)}, "Hello"},
      {"label and number become a pair",
       {Region("姓名", 0, 0, 40, 20), Region("13812345678", 300, 0, 420, 20)},
       "- 姓名: 13812345678"},
      {"without merging they are two lines",
       {Region("姓名", 0, 0, 40, 20), Region("13812345678", 300, 0, 420, 20)},
       "姓名\n13812345678",
       false},
      {"two labels stay apart",
       {Region("姓名", 0, 0, 40, 20), Region("民族", 300, 0, 340, 20)},
       "姓名\n民族"},
      {"english words 30 apart join with a space",
       {Region("Hello", 0, 0, 50, 20), Region("World", 80, 0, 130, 20)},
       "Hello World"},
      {"cjk 10 apart joins directly",
       {Region("你好", 0, 0, 40, 20), Region("世界", 50, 0, 90, 20)},
       "你好世界"},
      {"cjk 20 apart gets a space",
       {Region("你好", 0, 0, 40, 20), Region("世界", 60, 0, 100, 20)},
       "你好 世界"},
      {"lines top to bottom",
       {Region("second", 0, 100, 60, 120), Region("first", 0, 0, 50, 20)},
       "first\nsecond"},
      {"a gap far above the typical one starts a paragraph",
       {Region("one", 0, 0, 30, 20), Region("two", 0, 25, 30, 45), Region("three", 0, 50, 50, 70),
        Region("four", 0, 200, 50, 220)},
       "one\ntwo\nthree\n\nfour"},
      {"close lines have no paragraph gap",
       {Region("one", 0, 0, 30, 20), Region("two", 0, 25, 30, 45), Region("three", 0, 50, 50, 70)},
       "one\ntwo\nthree"},
      {"zero width and inverted height",
       {Region("a", 5, 10, 5, 2), Region("b", 5, 10, 5, 2)},
       "a b"},
  };
  for (const Case& c : cases) {
    KrOcrLayoutOptions options = BridgeOptions();
    options.merge_key_values = c.merge;
    EXPECT_EQ(KrOcrRebuildLayout(c.regions, options), c.expect) << c.name;
  }
}

TEST(OcrLayout, ImagesAndHeaders) {
  // The images arrive as 3, 1, 2 and must come out in index order. Image 2 holds just blanks and
  // gets no header, but the other two keep their own numbers.
  const std::vector<KrOcrRegion> regions = {Region("three", 0, 0, 50, 20, 3),
                                            Region("one", 0, 0, 50, 20, 1),
                                            Region("  ", 0, 0, 50, 20, 2)};
  EXPECT_EQ(KrOcrRebuildLayout(regions, BridgeOptions()),
            "## ocr_image_1\n\none\n\n## ocr_image_3\n\nthree");
}

TEST(OcrLayout, HeadingsWhenAsked) {
  KrOcrLayoutOptions options = BridgeOptions();
  options.detect_headings = true;
  // Three regions are 40 high against 20 for the body lines, yet just Quarterly1 may become a
  // heading, so height alone does not decide.
  const std::vector<KrOcrRegion> regions = {
      Region("Quarterly1", 0, 0, 200, 40),        Region("body line one", 0, 50, 130, 70),
      Region("body line two", 0, 75, 130, 95),    Region("body line three", 0, 100, 130, 120),
      Region("body line four", 0, 125, 130, 145), Region("Key: value", 0, 150, 130, 190),
      Region("#hashtag12", 0, 200, 130, 240)};
  const std::string text = KrOcrRebuildLayout(regions, options);
  EXPECT_EQ(text.rfind("## Quarterly1\n\n", 0), 0u) << text;
  EXPECT_EQ(text.find("## Key"), std::string::npos);
  EXPECT_EQ(text.find("## #hashtag"), std::string::npos);
  options.detect_headings = false;
  // There is a single image and hence no image header, so any "##" could come from heading
  // detection alone.
  EXPECT_EQ(KrOcrRebuildLayout(regions, options).find("##"), std::string::npos);
}

TEST(OcrLayout, TwoColumnsWhenDetectionRuns) {
  std::vector<KrOcrRegion> regions;
  for (int row = 0; row < 4; ++row) {
    const float top = static_cast<float>(row * 30);
    regions.push_back(Region("left" + std::to_string(row), 0, top, 150, top + 20));
    // Left and right are added in turn, with a gutter from 150 to 400. The expected text lists the
    // whole left column first, so it cannot come from input order or from reading across rows.
    regions.push_back(Region("right" + std::to_string(row), 400, top, 550, top + 20));
  }
  KrOcrLayoutOptions options = BridgeOptions();
  options.single_column = false;
  EXPECT_EQ(KrOcrRebuildLayout(regions, options),
            "left0\nleft1\nleft2\nleft3\n\n\nright0\nright1\nright2\nright3");
  // Fewer than 6 items never give columns: each row is one label/value line.
  regions.resize(4);
  // The four regions left are left0, right0, left1 and right1, which makes two full rows.
  EXPECT_EQ(KrOcrRebuildLayout(regions, options), "- left0: right0\n- left1: right1");
}

// Random region sets, several images, hostile coordinates and texts.
TEST(OcrLayout, RandomRegionSetsAreSafeStableAndLoseNothing) {
  // The fixed seed yields the same sets on every run, so the set number in a failure message is
  // enough to reproduce it. An added or removed draw changes all the sets after it.
  std::mt19937 rng(12345);
  const float specials[] = {0.0f,
                            -0.0f,
                            1e30f,
                            -1e30f,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(),
                            100.0f};
  const char* words[] = {"姓名", "民族", "Hello", "12345678901", " ",    "",   "a@b.com",
                         "号码", "\t\n", "住址",  "x",           "世界", "#h", "Key:"};
  const int kSets = 10000;
  for (int set = 0; set < kSets; ++set) {
    std::vector<KrOcrRegion> regions(rng() % 24);
    for (KrOcrRegion& region : regions) {
      region.text = words[rng() % std::size(words)];
      // About a third of the texts are two words glued together, such as a label with its value or
      // a word with trailing blanks.
      if (rng() % 3 == 0) region.text += words[rng() % std::size(words)];
      float* coords[] = {&region.left, &region.top, &region.right, &region.bottom};
      for (float* value : coords) {
        // About a quarter of the coordinates are special values and the rest whole numbers from
        // -100 to 699. The cast to int comes before the subtraction because unsigned arithmetic
        // would wrap below zero. Edges are drawn independently, so right may lie left of left.
        const unsigned pick = rng() % 4;
        *value = pick == 0 ? specials[rng() % std::size(specials)]
                           : static_cast<float>(static_cast<int>(rng() % 800) - 100);
      }
      // Gives -1, 0 or 1, so negative image indexes are covered too.
      region.image_index = static_cast<int32_t>(rng() % 3) - 1;
    }
    KrOcrLayoutOptions options;
    options.single_column = rng() % 2 == 0;
    options.group_lines = rng() % 4 != 0;
    options.detect_headings = rng() % 2 == 0;
    options.merge_key_values = rng() % 2 == 0;
    options.paragraph_breaks = rng() % 2 == 0;
    const std::string first = KrOcrRebuildLayout(regions, options);
    // The assertion ends the test at the first bad set instead of reporting thousands.
    ASSERT_EQ(first, KrOcrRebuildLayout(regions, options)) << "set " << set;
    for (const KrOcrRegion& region : regions) {
      // Outer blanks may be dropped by the layout, so the trimmed text is searched for, and
      // regions of blanks alone have nothing to find.
      size_t b = region.text.find_first_not_of(" \t\n\r");
      if (b == std::string::npos) continue;
      size_t e = region.text.find_last_not_of(" \t\n\r");
      ASSERT_NE(first.find(region.text.substr(b, e - b + 1)), std::string::npos)
          << "set " << set << " lost " << region.text;
    }
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
