/*
 * Feeds hand-written byte strings to the text-cleaning functions and compares the exact output.
 * NormalizeText shows the cleaning done on its own, while PreprocessForIngest adds headings, rules
 * and blank-line collapsing according to two option flags. The last tests call StructureMarkdown,
 * JoinHyphenatedLineBreaks and CapNewlineRuns directly, so their expected text keeps the outer
 * newlines that the full pass trims.
 */
#include "vexa/modules/knowledge/core/text/preprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::modules::knowledge {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

const std::string kChapter =
    "\xE7\xAC\xAC\xE4\xB8\x80\xE8\x8A\x82 \xE6\x80\xBB\xE5\x88\x99";  // 第一节 总则
// Equals kChapter without its space, because cleaning drops a blank between two ideographs. Both
// forms are needed, since StructureMarkdown called alone keeps the space.
const std::string kChapterJoined = "\xE7\xAC\xAC\xE4\xB8\x80\xE8\x8A\x82\xE6\x80\xBB\xE5\x88\x99";
const std::string kOverview = "\xE4\xB8\x80\xE3\x80\x81\xE6\xA6\x82\xE8\xBF\xB0";  // 一、概述

PreprocessOptions Options(bool structure, bool collapse) {
  PreprocessOptions options;
  options.structure_markdown = structure;
  options.collapse_blank_lines = collapse;
  return options;
}

TEST(NormalizeTextTest, CleansBytesAndBlanks) {
  // The control-character case passes length 9 so that the NUL does not end the string, and adds
  // the final c separately because \x7Fc would read as one hex escape.
  const Cases cases = {
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBFhello", "hello"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"a \t  b\t\tc", "a b c"},
      {"zero\xE2\x80\x8Bwidth soft\xC2\xADhyphen j\xE2\x80\x8Coin\xE2\x80\x8D",
       "zerowidth softhyphen join"},
      {"keep\xE2\x81\xA0word mid\xEF\xBB\xBFmark", "keep\xE2\x81\xA0word mid\xEF\xBB\xBFmark"},
      {std::string("a\0b\x01\x08\x0B\x0E\x1F\x7F", 9) + "c",
       "ab\x7F"
       "c"},
      {"tab\tand\fform", "tab and\fform"},
      {"line  \nnext   \n\n\n", "line \nnext"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"caf\xE9", "caf\xC3\xA9"},  // a Latin-1 byte becomes its character
      {"\xE4\xB8\xAD \xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"  # Not structured\n---\n", "# Not structured\n---"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(NormalizeText(in), out) << testing::PrintToString(in);
  }
}

TEST(PreprocessForIngestTest, StructuresHeadingsBreaksAndPages) {
  // Near misses sit beside the heading forms: 2.1 Scope becomes a heading, but 1. Introduction and
  // a numbered line with a sentence inside stay body text.
  const Cases cases = {
      // The gap between the ideographs goes before the structuring pass.
      {"Intro\n" + kChapter + "\nBody", "Intro\n\n## " + kChapterJoined + "\n\nBody"},
      {kOverview + "\ntext", "## " + kOverview + "\n\ntext"},
      {"3\xE3\x80\x81Setup\nx", "## 3\xE3\x80\x81Setup\n\nx"},
      {"before\n2.1 Scope\nafter", "before\n\n## 2.1 Scope\n\nafter"},
      {"1. Introduction\nx", "1. Introduction\nx"},
      {"2.1 Scope. It covers\nx", "2.1 Scope. It covers\nx"},
      {"TERMS OF USE\nsome text", "## TERMS OF USE\n\nsome text"},
      {"Chapter 1\nsome text", "Chapter 1\nsome text"},
      {"ABC\nx", "ABC\nx"},                    // three letters are too few
      {"U.S.A. RULES\nx", "U.S.A. RULES\nx"},  // a point rules it out
      {"page one\fpage two", "page one\n\n---\n\npage two"},
      {"a\n* * *\nb", "a\n\n---\n\nb"},
      {"text\n# Title\nmore", "text\n\n# Title\n\nmore"},
      {"exam-\nple and co-\n-op", "example and co-\n-op"},
      {"a\n\n\n\nb", "a\n\nb"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(PreprocessForIngest(in, Options(true, true)), out) << testing::PrintToString(in);
  }
}

TEST(PreprocessForIngestTest, HyphenatedBreaksJoinOnlyWhenStructuring) {
  EXPECT_EQ(PreprocessForIngest("exam-\nple", Options(true, true)), "example");
  EXPECT_EQ(PreprocessForIngest("exam-\nple", Options(false, true)), "exam-\nple");
}

TEST(PreprocessForIngestTest, CollapsingBlankLinesIsOptional) {
  EXPECT_EQ(PreprocessForIngest("a\n\n\n\n\nb", Options(false, true)), "a\n\nb");
  EXPECT_EQ(PreprocessForIngest("a\n\n\n\n\nb", Options(false, false)), "a\n\n\n\n\nb");
}

TEST(PreprocessForIngestTest, NormalizeTextNeverAddsStructure) {
  const std::string text = "TERMS OF USE\n" + kChapter + "\fnext page\n- - -";
  const std::string normalized = NormalizeText(text);
  EXPECT_EQ(normalized.find("## "), std::string::npos);
  EXPECT_EQ(normalized.find("---"), std::string::npos);
  // This match comes from the form feed, which turns into a rule between the pages.
  EXPECT_NE(PreprocessForIngest(text, Options(true, true)).find("\n---\n"), std::string::npos);
}

TEST(StructureMarkdownTest, FencedCodePassesThrough) {
  // The ~~~ line closes the fence opened with backticks, so only AFTER FENCE becomes a heading.
  // Inside the fence trailing blanks go but the indent stays.
  const std::string in = "  ```py  \n    # indented  \nTERMS OF USE\n\n---\n~~~\nAFTER FENCE";
  const std::string out = "```py\n    # indented\nTERMS OF USE\n\n---\n~~~\n\n## AFTER FENCE\n\n";
  EXPECT_EQ(StructureMarkdown(in), out);
}

TEST(StructureMarkdownTest, ChapterLinesBecomeHeadings) {
  EXPECT_EQ(StructureMarkdown(kChapter), "\n## " + kChapter + "\n\n");
  // With a closing ideographic full stop the same line stays body text.
  EXPECT_EQ(StructureMarkdown(kChapter + "\xE3\x80\x82"), kChapter + "\xE3\x80\x82\n");
}

TEST(StructureMarkdownTest, HelperCases) {
  // A join needs a letter or digit directly on both sides of the break: a-\nb gives ab and 9-\n1
  // gives 91, while a space on either side keeps the hyphen.
  EXPECT_EQ(JoinHyphenatedLineBreaks("a-\nb -\nc x-\n y9-\n1"), "ab -\nc x-\n y91");
  EXPECT_EQ(JoinHyphenatedLineBreaks("-\nx"), "-\nx");
  // A space ends a run, so \n \n\n counts as runs of one and two and passes a cap of 2 unchanged.
  EXPECT_EQ(CapNewlineRuns("a\n\n\n\nb\n \n\nc", 2), "a\n\nb\n \n\nc");
  EXPECT_EQ(CapNewlineRuns("\n\n\n", 1), "\n");
}

}  // namespace
}  // namespace vexa::modules::knowledge
