/*
 * Pins down how text is split into typed blocks and how single lines are classified. The parser
 * tests hand a whole text to ExpectBlocks, which compares the number of blocks and then type,
 * level, title, text and section path in order. The classifier tests call one function each,
 * without the parser. Together they fix what the chunker builds on: which lines join into one
 * block, and which headings a block stands under.
 */
#include "vexa/modules/knowledge/core/text/text_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::modules::knowledge {
namespace {

const std::string kSep = " \xE2\x80\xBA ";

struct ExpectedBlock {
  TextBlockType type;
  int level;
  std::string title;
  std::string text;
  std::string path;
};

void ExpectBlocks(const std::string& input, const std::vector<ExpectedBlock>& expected) {
  const std::vector<TextBlock> blocks = ParseTextBlocks(input);
  // Stops before the loop, which could otherwise read past a shorter expected list. It ends this
  // helper only, not the calling test.
  ASSERT_EQ(blocks.size(), expected.size()) << testing::PrintToString(input);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "block " << i << " of " << testing::PrintToString(input));
    EXPECT_EQ(blocks[i].type, static_cast<int32_t>(expected[i].type));
    EXPECT_EQ(blocks[i].level, expected[i].level);
    EXPECT_EQ(blocks[i].title, expected[i].title);
    EXPECT_EQ(blocks[i].text, expected[i].text);
    EXPECT_EQ(blocks[i].section_path, expected[i].path);
  }
}

TEST(ParseTextBlocksTest, EmptyAndBlankTextsHaveNoBlocks) {
  for (const std::string text : {"", "\n", "\n\n  \n\t\n", "   "}) {
    EXPECT_TRUE(ParseTextBlocks(text).empty()) << testing::PrintToString(text);
  }
}

TEST(ParseTextBlocksTest, HeadingsSetTheSectionPath) {
  // A heading is already part of its own path, and body text takes over that path with level 0 and
  // no title.
  ExpectBlocks("# A\ntext\n## B\nmore",
               {{TextBlockType::kHeading, 1, "A", "# A", "A"},
                {TextBlockType::kBody, 0, "", "text", "A"},
                {TextBlockType::kHeading, 2, "B", "## B", "A" + kSep + "B"},
                {TextBlockType::kBody, 0, "", "more", "A" + kSep + "B"}});
}

TEST(ParseTextBlocksTest, AHeadingClearsDeeperLevels) {
  // B takes level 2 and clears level 3, so x stands under A and B without C. The level skipped
  // before C leaves no gap in its path.
  ExpectBlocks("# A\n### C\n## B\nx", {{TextBlockType::kHeading, 1, "A", "# A", "A"},
                                       {TextBlockType::kHeading, 3, "C", "### C", "A" + kSep + "C"},
                                       {TextBlockType::kHeading, 2, "B", "## B", "A" + kSep + "B"},
                                       {TextBlockType::kBody, 0, "", "x", "A" + kSep + "B"}});
}

TEST(ParseTextBlocksTest, FencesOfEitherKindMakeOneCodeBlock) {
  // The tilde line closes a fence opened with backticks; until then heading and rule lines are
  // plain code. Both fence lines stay in the block's text.
  ExpectBlocks("intro\n```cpp\n  # not a heading\n---\n~~~\nafter",
               {{TextBlockType::kBody, 0, "", "intro", ""},
                {TextBlockType::kCode, 0, "", "```cpp\n  # not a heading\n---\n~~~", ""},
                {TextBlockType::kBody, 0, "", "after", ""}});
}

TEST(ParseTextBlocksTest, AnUnterminatedFenceRunsToTheEnd) {
  // The path stays T because the hash line inside the fence is no heading. The blank line is kept,
  // the final newline is dropped.
  ExpectBlocks("# T\n```\ncode\n\n# still code\n",
               {{TextBlockType::kHeading, 1, "T", "# T", "T"},
                {TextBlockType::kCode, 0, "", "```\ncode\n\n# still code", "T"}});
}

TEST(ParseTextBlocksTest, ListsTakeIndentedContinuations) {
  // Two spaces continue the item and are stripped, while the tab-indented line ends the list and
  // becomes body.
  ExpectBlocks("- one\n  more of one\n- two\n\tafter tab",
               {{TextBlockType::kList, 0, "", "- one\nmore of one\n- two", ""},
                {TextBlockType::kBody, 0, "", "after tab", ""}});
}

TEST(ParseTextBlocksTest, TablesRulesAndParagraphLines) {
  // One pipe is too few for a table row. "* * *" also begins like a list item, but the rule wins
  // and its text is normalized to "---". A hash without a space and a run of seven hashes stay
  // body text.
  ExpectBlocks("a | b | c\n|x|y|\none | bar\n* * *\n- item\n#hashtag\n####### seven",
               {{TextBlockType::kTable, 0, "", "a | b | c\n|x|y|", ""},
                {TextBlockType::kBody, 0, "", "one | bar", ""},
                {TextBlockType::kRule, 0, "", "---", ""},
                {TextBlockType::kList, 0, "", "- item", ""},
                {TextBlockType::kBody, 0, "", "#hashtag\n####### seven", ""}});
}

TEST(TextBlockClassifiersTest, ThematicBreaks) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"---", true},  {"* * *", true}, {"_____", true}, {"\t- -\t-", true}, {"--", false},
      {"-*-", false}, {"", false},     {"---a", false}, {"===", false},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(IsThematicBreak(line), expected) << testing::PrintToString(line);
  }
}

TEST(TextBlockClassifiersTest, ListItems) {
  // Up to three leading spaces are allowed, and white space must follow the marker.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"- x", true},      {"* x", true},  {"+\tx", true}, {"   - x", true},
      {"    - x", false}, {"-", false},   {"-x", false},  {"12. x", true},
      {"3) x", true},     {"1.x", false}, {"1.", false},  {"a) x", false},
      {"\t- x", false},   {"", false},    {"   ", false}, {"1 x", false},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(IsListItemLine(line), expected) << testing::PrintToString(line);
  }
}

TEST(TextBlockClassifiersTest, HeadingTitles) {
  // Closing hashes are removed even with no space before them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## Install ##", "Install"}, {"#", ""},
      {"## Item#", "Item"},         {"   #  Spaced  ", "Spaced"},
      {"###\tTab", "Tab"},          {"# \xE6\x80\xBB\xE5\x88\x99", "\xE6\x80\xBB\xE5\x88\x99"},
  };
  for (const auto& [line, title] : cases) {
    EXPECT_EQ(HeadingTitle(line), title) << testing::PrintToString(line);
  }
}

TEST(TextBlockClassifiersTest, SplitLinesKeepsTheLastPart) {
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(TextBlockClassifiersTest, SectionPathsSkipEmptySlots) {
  HeadingStack stack;
  EXPECT_EQ(BuildSectionPath(stack), "");
  stack[0] = "Guide";
  stack[2] = "Setup";
  EXPECT_EQ(BuildSectionPath(stack), "Guide" + kSep + "Setup");
}

TEST(TextBlockClassifiersTest, SemanticTypeNames) {
  EXPECT_STREQ(SemanticTypeName(TextBlockType::kHeading), "heading");
  EXPECT_STREQ(SemanticTypeName(TextBlockType::kTable), "table");
  EXPECT_STREQ(SemanticTypeName(TextBlockType::kRule), "rule");
  // Blocks store their type as a plain integer, so a value outside the enum can reach this
  // function; it is named "body".
  EXPECT_STREQ(SemanticTypeName(static_cast<TextBlockType>(17)), "body");
  EXPECT_STREQ(SemanticTypeName(static_cast<TextBlockType>(-1)), "body");
}

}  // namespace
}  // namespace vexa::modules::knowledge
