// Identity-card records and glued-label repair, on synthetic cards only
// (region code 990000, invented names and addresses).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_test_support.h"
#include "vexa/modules/knowledge/ingest/ocr.h"

namespace vexa::modules::knowledge {
namespace {

using ocr_testing::Region;

// Feeds recognised text to KrOcrTryFormatIdCard and checks the record it returns, or the empty
// string when the input does not qualify as a card. Some cases also pass regions, stacked as rows
// by Regions, from which the formatter can take names, addresses or the whole text. The last table
// checks KrOcrSeparateGluedLabels, which splits labels from values without needing a card.
constexpr const char* kNumber = "990000199001011234";  // form only; the check digit is wrong

// Rows start at 30, 60, 90 and so on and are 20 high, so neighbours never overlap and the vector
// order is also the reading order.
std::vector<KrOcrRegion> Regions(const std::vector<std::string>& texts) {
  std::vector<KrOcrRegion> regions;
  float top = 0;
  for (const std::string& text : texts) {
    top += 30;
    regions.push_back(Region(text, 0, top, 100, top + 20));
  }
  return regions;
}

TEST(OcrIdCard, GluedOneLineCard) {
  const std::string text =
      std::string("姓名张小明性别男民族汉出生1990 年 1 月 1 日住址某省某市幸福路1号公民身份号码") +
      kNumber;
  EXPECT_EQ(
      KrOcrTryFormatIdCard(text, {}),
      std::string("## 居民身份证\n\n- 姓名: 张小明\n- 性别: 男\n- 民族: 汉\n- 出生: 1990年1月1日\n"
                  "- 住址: 某省某市幸福路1号\n- 公民身份号码: ") +
          kNumber);
}

TEST(OcrIdCard, NotCards) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Neither labels nor a number are enough alone. In 990000 1990 13 01 1234 the date part has
  // month 13, so the digits do not count as a number.
  const std::vector<Case> cases = {
      {"labels but no number", "姓名张三性别男民族汉出生住址公民身份号码"},
      {"number and one group", std::string("公民身份号码") + kNumber},
      {"month 13 is no number", "姓名张三性别男住址某地 990000199013011234"},
      {"plain text", "Hello World 2024"},
  };
  for (const Case& c : cases) EXPECT_EQ(KrOcrTryFormatIdCard(c.text, {}), "") << c.name;
}

TEST(OcrIdCard, FieldRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> regions;
    std::string expect_line;  // must occur in the record
    std::string absent;       // must not occur
  };
  const std::string number = kNumber;
  // A value starts right after its label: "民族: 汉族人" yields ": 汉族", and the record adds its own ":
  // " in front.
  const std::vector<Case> cases = {
      {"colon after sex label gives no sex",
       "性别:男 住址某地 身份" + number,
       {},
       "- 住址: 某地",
       "- 性别"},
      {"性男 still gives the sex", "性别:男 性男 住址某地 身份" + number, {}, "- 性别: 男", ""},
      {"ethnicity keeps colon and space",
       "民族: 汉族人 住址某地 公民" + number,
       {},
       "- 民族: : 汉族",
       ""},
      {"address cut before the number",
       "住址某市某路" + number + " 性别男",
       {},
       "- 住址: 某市某路\n",
       ""},
      {"region with 住址 overrides",
       "姓名李四 性别女 住址错误地址 身份" + number,
       {"住址：某县某镇某街", "张"},
       "- 住址: 某县某镇某街",
       "错误"},
      {"short region with 号 appended",
       "姓名李四 性别女 住址某县某镇 身份" + number,
       {"住址某县某镇", "幸福路8号"},
       "- 住址: 某县某镇幸福路8号",
       ""},
      {"misread labels are repaired",
       "姓名王五 性刮男 民旅回 住扯某地 身份" + number,
       {},
       "- 民族: 回",
       ""},
      {"empty text uses the regions",
       "",
       {"姓名", "赵六", "性别男", "住址某地", "公民身份号码" + number},
       "- 公民身份号码: " + number,
       ""},
      {"name from the regions when the label is missing",
       "住址某地 性别男 身份" + number,
       {"住址某地", "钱七七", "性别男"},
       "- 姓名: 钱七七",
       ""},
  };
  for (const Case& c : cases) {
    const std::string record = KrOcrTryFormatIdCard(c.text, Regions(c.regions));
    EXPECT_NE(record.find(c.expect_line), std::string::npos) << c.name << "\n" << record;
    // An empty string is found at position 0 of any text, so rows without a forbidden text must
    // skip this check.
    if (!c.absent.empty()) {
      EXPECT_EQ(record.find(c.absent), std::string::npos) << c.name << "\n" << record;
    }
    EXPECT_EQ(record.rfind("## 居民身份证\n\n", 0), 0u) << c.name;
    EXPECT_NE(record.back(), '\n');
  }
}

TEST(OcrIdCard, BirthDateWithLongWhiteSpaceRuns) {
  // A megabyte of form feeds between the year and 年 must neither crash the
  // regex engine nor stop the match.
  const std::string text = std::string("姓名张三 性别男 出生1990") + std::string(1 << 20, '\f') +
                           "年1月2日 住址某地 身份" + kNumber;
  const std::string record = KrOcrTryFormatIdCard(text, {});
  EXPECT_NE(record.find("- 出生: 1990年1月2日"), std::string::npos) << record.substr(0, 200);
  // Here the long run comes first and no 年 follows the year, so the failing search has to end
  // cleanly as well.
  EXPECT_EQ(KrOcrTryFormatIdCard(std::string(1 << 20, '\f') + "1990", {}), "");
}

TEST(OcrGluedLabels, Table) {
  // A label with nothing after it, or with a space after it, stays as it is. A full-width colon
  // counts as part of the value, which is why 姓名：张三 ends up with two colons.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"性别男民族汉", "性别: 男\n民族: 汉"},
      {"姓名张三", "姓名: 张三"},
      {"姓名：张三", "姓名: ：张三"},
      {"住址", "住址"},
      {"姓名 张三\n民旅汉", "姓名 张三\n民族: 汉"},
      {"公民身份号码990000", "公民身份号码: 990000"},
      {"签发机关某局有效期限长期", "签发机关: 某局有效期限: 长期"},
      {"plain english", "plain english"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(KrOcrSeparateGluedLabels(in), out) << in;
}

}  // namespace
}  // namespace vexa::modules::knowledge
