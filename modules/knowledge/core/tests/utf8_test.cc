/*
 * Fixes the character model that the text code counts in: where characters start, how a byte range
 * decodes, how a code point encodes, which ones are CJK and which white space is trimmed.
 * Malformed input has a defined result, since starts follow from lead bytes and the text's length,
 * and decoding from the length of the range. Encoding is checked against both of these.
 */
#include "vexa/modules/knowledge/core/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::modules::knowledge {
namespace {

TEST(Utf8CharStartsTest, CharacterLengthsComeFromTheLeadByteAlone) {
  struct Case {
    std::string text;
    // Ends with the text's size, so n characters give n + 1 values and an empty text gives one.
    std::vector<size_t> starts;
  };
  // E4 asks for three bytes: with "ab" behind it one character covers all three, while at the very
  // end it stands alone.
  const std::vector<Case> cases = {
      {"", {0}},
      {"\xC3\xA9", {0, 2}},  // é
      {"\xE4", {0, 1}},      // lead byte at the end
      {"a\xE4\xB8\xAD"
       "b",
       {0, 1, 4, 5}},                         // a中b
      {"\xF0\x9F\x98\x80", {0, 4}},           // one four-byte character
      {"\xF0\x9F\x98", {0, 1, 2, 3}},         // truncated: every byte alone
      {"\x80\xBF\xF8\xFF", {0, 1, 2, 3, 4}},  // continuation and 0xF8..0xFF
      {"\xE4"
       "ab",
       {0, 3}},  // continuation bytes are not examined
      {std::string("a\0b", 3), {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8CharStarts(c.text), c.starts) << testing::PrintToString(c.text);
    EXPECT_EQ(CountUtf8Chars(c.text), static_cast<int>(c.starts.size() - 1));
  }
}

TEST(DecodeUtf8CharTest, DecodesByRangeLength) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE9";
  struct Case {
    size_t begin;
    size_t end;
    uint32_t cp;
  };
  // The text holds "a" at 0, characters of 2, 3 and 4 bytes at 1, 3 and 6, and a lone byte at 10.
  // A length outside one to four, or a range past the text, gives 0.
  const std::vector<Case> cases = {
      {0, 1, 'a'},      {1, 3, 0xE9},   {3, 6, 0x4E2D},
      {6, 10, 0x1F600}, {10, 11, 0xE9},  // lone byte: its Latin-1 value
      {2, 2, 0},                         // empty range
      {3, 2, 0},                         // reversed range
      {10, 12, 0},                       // runs past the text
      {1, 6, 0},                         // five bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeUtf8Char(text, c.begin, c.end), c.cp) << c.begin << ".." << c.end;
  }
}

TEST(EncodeUtf8Test, EveryDecodableValueRoundTrips) {
  // Covers both sides of each change in encoded length, and values above Unicode's 0x10FFFF up to
  // 0x1FFFFF, the most that the 21 bits of a four-byte form hold.
  const std::vector<uint32_t> code_points = {0x00,    0x41,     0x7F,     0x80,    0xFF,
                                             0x7FF,   0x800,    0x4E2D,   0xFFFF,  0x10000,
                                             0x1F600, 0x10FFFF, 0x110000, 0x1FFFFF};
  for (uint32_t cp : code_points) {
    const std::string bytes = EncodeUtf8(cp);
    EXPECT_EQ(DecodeUtf8Char(bytes, 0, bytes.size()), cp) << std::hex << cp;
    EXPECT_EQ(Utf8CharStarts(bytes).size(), 2u) << "one character for " << std::hex << cp;
  }
  EXPECT_EQ(EncodeUtf8(0xE9), "\xC3\xA9");
  EXPECT_EQ(EncodeUtf8(0x4E2D), "\xE4\xB8\xAD");
}

TEST(IsCjkCodePointTest, RangeEdges) {
  // Each range is probed at both ends and just outside them, so a bound that is off by one fails a
  // case.
  const std::vector<std::pair<uint32_t, bool>> cases = {
      {0x2E7F, false}, {0x2E80, true},  {0x2FFF, true},   {0x3000, false},  // ideographic space
      {0x3042, false},                                                      // hiragana
      {0x31BF, false}, {0x31C0, true},  {0x31EF, true},   {0x31F0, false}, {0x33FF, false},
      {0x3400, true},  {0x4DBF, true},  {0x4DC0, false},  {0x4DFF, false}, {0x4E00, true},
      {0x9FFF, true},  {0xA000, false}, {0xAC00, false},  // hangul
      {0xF8FF, false}, {0xF900, true},  {0xFAFF, true},   {0xFB00, false}, {0x1FFFF, false},
      {0x20000, true}, {0x2CEAF, true}, {0x2CEB0, false}, {'A', false},
  };
  for (const auto& [cp, cjk] : cases) {
    EXPECT_EQ(IsCjkCodePoint(cp), cjk) << std::hex << cp;
  }
}

TEST(TrimWhitespaceTest, TrimsSpaceAndControlWhitespaceOnly) {
  // Only the outer ends are trimmed; white space between other characters stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\va\f", "a"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is kept
      {"\xE3\x80\x80x", "\xE3\x80\x80x"},          // so is the ideographic space
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(TrimWhitespace(in), out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
