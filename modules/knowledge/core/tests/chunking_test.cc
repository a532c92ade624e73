/*
 * Pins down how text is cut into pieces, through ChunkText, ChunkFixedWindow and SplitSentences.
 * The fixed strategy is checked against exact character ranges of the source; the semantic one
 * against whole expected pieces, with their section prefix, joins, carried overlap and type. A
 * randomised test covers cuts inside multi-byte characters. The helpers build texts whose byte and
 * character counts differ, so confusing the two shows up.
 */
#include "vexa/modules/knowledge/core/text/chunking.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {
namespace {

const std::string kHan = "\xE4\xB8\xAD";  // 中

// Characters [from, to) of a text of one-byte and three-byte characters.
std::string CharRange(const std::string& text, size_t from, size_t to) {
  // The offsets end with the text's length as an extra entry; this is what lets `to` equal the
  // number of characters, as in the range {1360, 2000}.
  const std::vector<size_t> starts = Utf8CharStarts(text);
  return text.substr(starts[from], starts[to] - starts[from]);
}

// n characters alternating 'a'..'z' and 中, without whitespace.
std::string MixedText(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    // Characters 2, 5, 8 and so on take three bytes: 100 characters hold 33 of them and 67
    // letters, 166 bytes in all. A window measured in bytes would therefore miss the expected
    // ranges.
    if (i % 3 == 2) {
      text += kHan;
    } else {
      text += static_cast<char>('a' + i % 26);
    }
  }
  return text;
}

// Places spaces only between words, so the length is count times the word's length plus count - 1:
// 80 times "word" gives 320 + 79 = 399.
std::string Words(int count, const std::string& word) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += word;
  }
  return text;
}

ChunkOptions Strategy(const std::string& name) {
  ChunkOptions options;
  options.strategy = name;
  return options;
}

// Ordinals must run from 0 without gaps, also when blank windows were dropped or stretches merged.
void ExpectOrdinals(const std::vector<ChunkPiece>& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].ordinal, static_cast<int>(i));
}

// Runs over an empty and an unknown strategy name as well, since blank input must give no pieces
// whichever chunker is chosen.
TEST(ChunkTextTest, BlankTextsGiveNoPieces) {
  for (const std::string strategy : {"semantic", "fixed", "", "other"}) {
    for (const std::string text : {"", "   ", "\n\n\t \n"}) {
      EXPECT_TRUE(ChunkText(text, Strategy(strategy)).empty())
          << strategy << " " << testing::PrintToString(text);
    }
  }
}

// Matching ignores case but does not trim: "Fixed" selects windows, while "fixed " with its
// trailing blank falls through to the semantic chunker, as do empty and unknown names.
TEST(ChunkTextTest, StrategyNamesSelectTheChunker) {
  const std::string text = "# Title\n\nSome body text here.";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SLIDING", true}, {"Fixed", true},     {"window", true},  {"semantic", false},
      {"", false},       {"anything", false}, {"fixed ", false},
  };
  for (const auto& [name, fixed] : cases) {
    const std::vector<ChunkPiece> pieces = ChunkText(text, Strategy(name));
    ASSERT_EQ(pieces.size(), 1u) << name;
    // Fixed windows return the text untouched and know no sections. The semantic result shows the
    // difference: the prefix sits on its own line and the blank line after the heading becomes one
    // space.
    if (fixed) {
      EXPECT_EQ(pieces[0].text, text) << name;
      EXPECT_EQ(pieces[0].semantic_type, "body") << name;
      EXPECT_EQ(pieces[0].section_path, "") << name;
    } else {
      EXPECT_EQ(pieces[0].text, "[Section: Title]\n# Title Some body text here.") << name;
      EXPECT_EQ(pieces[0].semantic_type, "heading") << name;
      EXPECT_EQ(pieces[0].section_path, "Title") << name;
    }
  }
}

TEST(ChunkFixedWindowTest, DefaultWindowsOverTwoThousandCharacters) {
  const std::string text = MixedText(2000);
  const std::vector<ChunkPiece> pieces = ChunkText(text, Strategy("fixed"));
  ASSERT_EQ(pieces.size(), 3u);
  // Defaults of 800 characters and 120 overlap give a step of 680, so windows start at 0, 680 and
  // 1360. The third would end at 2160, is clipped to 2000 and is the last, since it reaches the
  // end.
  const size_t bounds[3][2] = {{0, 800}, {680, 1480}, {1360, 2000}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].text, CharRange(text, bounds[i][0], bounds[i][1])) << i;
    EXPECT_EQ(pieces[i].char_count, static_cast<int>(bounds[i][1] - bounds[i][0])) << i;
    EXPECT_EQ(pieces[i].semantic_type, "body");
    EXPECT_EQ(pieces[i].section_path, "");
  }
  ExpectOrdinals(pieces);
}

TEST(ChunkFixedWindowTest, ParametersAreNormalised) {
  const std::string text = MixedText(100);
  struct Case {
    int window;
    int overlap;
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  // The step is the window less the overlap, after both are normalised. In the first case it is 32
  // - 8 = 24, so starts are 0, 24, 48 and 72, and the last window is clipped from 104 to 100.
  const std::vector<Case> cases = {
      // window 10 counts as 32; overlap 8 stays.
      {10, 8, {{0, 32}, {24, 56}, {48, 80}, {72, 100}}},
      // a negative overlap is none.
      {40, -5, {{0, 40}, {40, 80}, {80, 100}}},
      // an overlap of the window or more becomes a quarter of it.
      {40, 900, {{0, 40}, {30, 70}, {60, 100}}},
      {40, 40, {{0, 40}, {30, 70}, {60, 100}}},
      // one window that covers everything.
      {800, 120, {{0, 100}}},
  };
  for (const Case& c : cases) {
    const std::vector<ChunkPiece> pieces = ChunkFixedWindow(text, c.window, c.overlap);
    ASSERT_EQ(pieces.size(), c.ranges.size()) << c.window << "/" << c.overlap;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].text, CharRange(text, c.ranges[i].first, c.ranges[i].second))
          << c.window << "/" << c.overlap << " piece " << i;
    }
  }
}

TEST(ChunkFixedWindowTest, OverlapAboveTheWindowWithDefaultBudget) {
  const std::string text = MixedText(1000);
  const std::vector<ChunkPiece> pieces = ChunkFixedWindow(text, 800, 900);
  // The overlap of 900 becomes 800 / 4 = 200, so the step is 600 and the second window, clipped at
  // 1000, reaches the end.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].text, CharRange(text, 600, 1000));  // overlap 200
}

TEST(ChunkFixedWindowTest, TrimsWindowsAndDropsBlankOnesButCountsTheWindow) {
  const std::string text = std::string(30, 'x') + std::string(40, ' ') + "  tail";
  const std::vector<ChunkPiece> pieces = ChunkFixedWindow(text, 32, 0);
  // Windows: [0,32) "xxx..." trimmed, [32,64) blank, [64,76) "tail".
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, std::string(30, 'x'));
  // char_count is the window's size before trimming: 32 here although 30 characters remain, and 12
  // for "tail" with the eight spaces before it. The ordinals still run 0, 1 across the dropped
  // window.
  EXPECT_EQ(pieces[0].char_count, 32);
  EXPECT_EQ(pieces[1].text, "tail");
  EXPECT_EQ(pieces[1].char_count, 12);
  ExpectOrdinals(pieces);
}

TEST(ChunkTextTest, NoCutFallsInsideACharacter) {
  // The fixed seed makes each run build the same texts, so a failing round can be repeated.
  std::mt19937 rng(20240611);
  // Mixes characters of one to four bytes with blanks, sentence marks and Markdown openers, so
  // that cuts meet both wide characters and block boundaries.
  const std::vector<std::string> alphabet = {
      "a",       "b", " ", ".", "\n", "\n\n", "# ", "- ", kHan, "\xE3\x80\x82", "\xF0\x9F\x98\x80",
      "\xC3\xA9"};
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const int length = 50 + static_cast<int>(rng() % 2500);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    for (const std::string strategy : {"fixed", "semantic"}) {
      ChunkOptions options = Strategy(strategy);
      // Windows range from 40 to 339 characters and overlaps from 0 to 79, so some rounds have an
      // overlap larger than the window.
      options.max_chars = 40 + static_cast<int>(rng() % 300);
      options.overlap = static_cast<int>(rng() % 80);
      const std::vector<ChunkPiece> pieces = ChunkText(text, options);
      ExpectOrdinals(pieces);
      for (const ChunkPiece& piece : pieces) {
        // Every byte of a piece comes from whole characters: decoding the
        // piece character by character never meets a stray continuation.
        const std::vector<size_t> starts = Utf8CharStarts(piece.text);
        for (size_t k = 0; k + 1 < starts.size(); ++k) {
          const auto lead = static_cast<unsigned char>(piece.text[starts[k]]);
          // The mask keeps the top two bits, which are 10 in a continuation byte: 0xB8 gives 0x80
          // and fails, while the lead byte 0xE4 gives 0xC0 and passes.
          ASSERT_NE(lead & 0xC0, 0x80) << strategy << " round " << round;
        }
        ASSERT_FALSE(piece.text.empty());
        if (strategy == std::string("fixed")) {
          // Holds for fixed windows only. Semantic pieces gain prefixes and have their whitespace
          // rejoined, so they need not occur in the source word for word.
          ASSERT_NE(text.find(piece.text), std::string::npos);
        }
      }
    }
  }
}

TEST(SplitSentencesTest, Cases) {
  using Sentences = std::vector<std::string>;
  // A mark ends a sentence even with no space after it, so "3.14" is split and "Wait!!!" gives two
  // lone marks. Colons and semicolons end sentences too. A closing quote or bracket stays with the
  // sentence before it, and a single line break does not split.
  const std::vector<std::pair<std::string, Sentences>> cases = {
      {"", {}},
      {"   ", {}},
      {"One. Two! Three? Four", {"One.", "Two!", "Three?", "Four"}},
      {"Pi is 3.14 today", {"Pi is 3.", "14 today"}},
      {"Wait!!! Now", {"Wait!", "!", "!", "Now"}},
      {"He said \"yes.\" Then (left.) Done", {"He said \"yes.\"", "Then (left.)", "Done"}},
      {"Time 10:30; next", {"Time 10:", "30;", "next"}},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x82\xE5\xA5\xBD\xEF\xBC\x81\xE5\x90\x97\xEF\xBC\x9F",
       {"\xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x82", "\xE5\xA5\xBD\xEF\xBC\x81",
        "\xE5\x90\x97\xEF\xBC\x9F"}},
      {"line one\nstill one. two", {"line one\nstill one.", "two"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(SplitSentences(text), expected) << testing::PrintToString(text);
  }
}

// The text is not blank, so it must not vanish even though a lone break yields no semantic piece;
// it comes back whole, as an untitled body window.
TEST(ChunkSemanticTest, ThematicBreakAloneFallsBackToOneWindow) {
  const std::vector<ChunkPiece> pieces = ChunkText("---", ChunkOptions());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "---");
  EXPECT_EQ(pieces[0].semantic_type, "body");
  EXPECT_EQ(pieces[0].section_path, "");
}

TEST(ChunkSemanticTest, HeadingAndShortParagraphMakeOneHeadingPiece) {
  const std::string paragraph =
      "The first sentence is here. The second one follows it. And the third ends it all.";
  ASSERT_LT(paragraph.size(), 101u);
  const std::vector<ChunkPiece> pieces = ChunkText("# A\n\n" + paragraph, ChunkOptions());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "[Section: A]\n# A " + paragraph);
  EXPECT_EQ(pieces[0].section_path, "A");
  EXPECT_EQ(pieces[0].semantic_type, "heading");
  // In semantic pieces the count covers the finished text with its section prefix, unlike fixed
  // windows, which count the window before trimming.
  EXPECT_EQ(pieces[0].char_count, CountUtf8Chars(pieces[0].text));
}

TEST(ChunkSemanticTest, ParagraphsAreJoinedBySingleSpaces) {
  const std::vector<ChunkPiece> pieces =
      ChunkText("# H\n\nFirst paragraph.\n\nSecond paragraph.", ChunkOptions());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "[Section: H]\n# H First paragraph. Second paragraph.");
}

// The sentence splitter cuts after "3." and the parts are joined again with a space. The altered
// number is the expected result, so a change to the splitter shows up here.
TEST(ChunkSemanticTest, DecimalNumbersAreSplitAtThePoint) {
  const std::vector<ChunkPiece> pieces = ChunkText("The value is 3.14 exactly", ChunkOptions());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "The value is 3. 14 exactly");
}

TEST(ChunkSemanticTest, AnOversizedSentenceBecomesPrefixedWindows) {
  // Without any sentence mark the 2000 characters form one sentence, far above the default limit
  // of 800, and have to be cut into windows.
  const std::string sentence = MixedText(2000);
  const std::vector<ChunkPiece> pieces = ChunkText("# S\n\n" + sentence, ChunkOptions());
  // The heading line before the sentence is flushed as a piece of its own
  // and, as the carry, opens the buffer again after the windows.
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].text, "[Section: S]\n# S");
  EXPECT_EQ(pieces[0].semantic_type, "heading");
  const size_t bounds[3][2] = {{0, 800}, {680, 1480}, {1360, 2000}};
  for (size_t i = 0; i < 3; ++i) {
    const ChunkPiece& piece = pieces[i + 1];
    // The prefix is added after the cut and does not shrink the window: the first piece holds 13 +
    // 800 = 813 characters, above the limit.
    EXPECT_EQ(piece.text, "[Section: S]\n" + CharRange(sentence, bounds[i][0], bounds[i][1])) << i;
    EXPECT_EQ(piece.semantic_type, "body") << i;
    EXPECT_EQ(piece.section_path, "S") << i;
    EXPECT_EQ(piece.char_count, CountUtf8Chars(piece.text)) << i;
  }
  EXPECT_EQ(pieces[4].text, "[Section: S]\n# S");
  ExpectOrdinals(pieces);
}

TEST(ChunkSemanticTest, LongCodeBecomesCodeWindows) {
  // The fences count as part of the code: 4 + 1000 + 4 = 1008 characters. The second window starts
  // at 680 and holds the remaining 328.
  const std::string code = "```\n" + std::string(1000, 'c') + "\n```";
  const std::vector<ChunkPiece> pieces = ChunkText(code, ChunkOptions());
  ASSERT_EQ(pieces.size(), 2u);
  for (const ChunkPiece& piece : pieces) EXPECT_EQ(piece.semantic_type, "code");
  EXPECT_EQ(pieces[0].text, code.substr(0, 800));
  EXPECT_EQ(pieces[1].char_count, static_cast<int>(code.size()) - 680);
}

TEST(ChunkSemanticTest, CodeThatDoesNotFitStartsItsOwnPiece) {
  const std::string paragraph = Words(80, "word") + ".";               // 400 characters
  const std::string code = "```\n" + std::string(492, 'c') + "\n```";  // 500 characters
  // 400 and 500 characters cannot share a piece of 800, so the paragraph is flushed first. The
  // code fits by itself and stays whole.
  const std::vector<ChunkPiece> pieces = ChunkText(paragraph + "\n\n" + code, ChunkOptions());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, paragraph);
  EXPECT_EQ(pieces[0].semantic_type, "body");
  EXPECT_EQ(pieces[1].text, code);  // the carry never enters a code piece
  EXPECT_EQ(pieces[1].semantic_type, "code");
}

TEST(ChunkSemanticTest, OverflowCarriesTheOverlapIntoTheNextPiece) {
  ChunkOptions options;
  options.max_chars = 100;
  options.overlap = 10;
  options.min_chars = 20;
  // Each sentence has 61 characters. Joined by a space they make 123, over the limit of 100, so
  // the second one opens a new piece.
  const std::string s1 = std::string(60, 'a') + ".";
  const std::string s2 = std::string(60, 'b') + ".";
  const std::vector<ChunkPiece> pieces = ChunkText(s1 + " " + s2, options);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, s1);
  // The carry ends the buffer with a blank line, so no space is added.
  EXPECT_EQ(pieces[1].text, std::string(9, 'a') + ".\n\n" + s2);
}

// A lead byte whose character runs past the end of the buffer takes the
// bytes appended after it, so the buffer's count is not the sum of its
// parts: here "\xE4\xC3 " becomes one character once "bb." follows, and the
// whole text fits one 33-character piece.
TEST(ChunkSemanticTest, AnUnfinishedCharacterTakesTheBytesAppendedAfterIt) {
  ChunkOptions options;
  options.max_chars = 33;
  options.overlap = 0;
  options.min_chars = 0;
  const std::vector<ChunkPiece> pieces =
      ChunkText("bb. aaaa bb. aaaa c. \xE4\xC3\n\nbb. aaaa \xE4", options);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "bb. aaaa bb. aaaa c. \xE4\xC3 bb. aaaa \xE4");
  // The first 21 characters are plain, the unfinished one with its two following bytes counts as
  // 1, "bb. aaaa " adds 9 and the last lone byte 1, which makes 32.
  EXPECT_EQ(pieces[0].char_count, 32);
}

TEST(ChunkSemanticTest, AShortStretchMergesIntoThePreviousPiece) {
  ChunkOptions options;
  options.max_chars = 100;
  options.overlap = 0;
  options.min_chars = 40;
  const std::string long_part = std::string(80, 'x') + ".";
  const std::vector<ChunkPiece> pieces =
      ChunkText("# One\n\n" + long_part + "\n\n## Two\n\nshort.\n\n# Three\n\nend.", options);
  ASSERT_EQ(pieces.size(), 2u);
  // "## Two short." has 13 characters, below min_chars of 40, so it joins the previous piece after
  // a blank line and gets no prefix of its own. The merge is not held to max_chars: 87 + 2 + 13 =
  // 102 characters before the prefix, with a limit of 100. Section and type stay those of the
  // earlier piece.
  EXPECT_EQ(pieces[0].text, "[Section: One]\n# One " + long_part + "\n\n## Two short.");
  EXPECT_EQ(pieces[0].section_path, "One");
  EXPECT_EQ(pieces[0].semantic_type, "heading");
  // The final flush is forced and never merges.
  EXPECT_EQ(pieces[1].text, "[Section: Three]\n# Three end.");
}

TEST(ChunkSemanticTest, ListsJoinAParagraphWithABlankLine) {
  const std::vector<ChunkPiece> pieces =
      ChunkText("Intro text.\n- a\n- b\n\n| x | y |", ChunkOptions());
  ASSERT_EQ(pieces.size(), 1u);
  // The list follows its paragraph after a single line break in the source, yet is joined with a
  // blank line, and its own lines stay unflowed. The table row is joined the same way.
  EXPECT_EQ(pieces[0].text, "Intro text.\n\n- a\n- b\n\n| x | y |");
  EXPECT_EQ(pieces[0].semantic_type, "body");
}

TEST(ChunkSemanticTest, WithoutSectionPrefixNoPieceStartsWithIt) {
  ChunkOptions options;
  options.section_prefix = false;
  // With 60 characters, the 279 of the words, the 208 of the code and the 300 of the long sentence
  // all overflow, so the overflow, code and window paths each have to leave the prefix out.
  options.max_chars = 60;
  const std::string text = "# A\n\n" + Words(40, "alpha.") + "\n\n## B\n\n```\n" +
                           std::string(200, 'c') + "\n```\n\n" + MixedText(300);
  const std::vector<ChunkPiece> pieces = ChunkText(text, options);
  ASSERT_GT(pieces.size(), 3u);
  for (const ChunkPiece& piece : pieces) {
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the piece and ignores the same words further on.
    EXPECT_NE(piece.text.rfind("[Section: ", 0), 0u) << piece.text;
  }
  ExpectOrdinals(pieces);
}

// The short form takes only the size and the overlap. The prefix in the result shows that it uses
// the semantic chunker with section prefixes on.
TEST(ChunkTextTest, ShortFormUsesSemanticDefaults) {
  const std::vector<ChunkPiece> pieces = ChunkText("# A\n\nBody.", 800, 120);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "[Section: A]\n# A Body.");
}

}  // namespace
}  // namespace vexa::modules::knowledge
