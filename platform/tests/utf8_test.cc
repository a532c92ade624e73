/*
 * Runs the UTF-8 functions over shared byte strings, so that the differences between their rules
 * on the same bad input are visible side by side. A table gives each input with the expected
 * result of every rule, and one test walks it. Two further tests pin down what the table cannot
 * show: the step length and value of decoding a single character, and how an offset is moved back
 * to a character's start. Inputs are built byte by byte, since most are not valid text.
 */
#include "ondrik/platform/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondrik::utf8 {
namespace {

// Taking ints avoids narrowing errors for values above 0x7F, and a 0 byte is kept where a string
// literal would end.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// U+FFFD encoded, three bytes long; the table repeats it once per replaced piece.
const std::string kFffd = Bytes({0xEF, 0xBF, 0xBD});

// One row per kind of bad input, with what each rule makes of it: the common
// rule (validity, U+FFFD repair, character count) and the two rules callers
// fix for themselves (the Latin-1 repair, the incomplete stream tail, the
// characters by lead-byte length).
struct Row {
  const char* name;
  std::string in;
  bool valid;
  std::string sanitized;
  std::size_t chars;
  std::string latin1;
  // Counts the bytes at the end that may still be completed by the next piece: 'a' E4 B8 gives 2,
  // but E4 B8 'b' gives 0.
  std::uint64_t tail;
  std::size_t lead_chars;  // characters by lead-byte length
};

std::vector<Row> Rows() {
  const std::string& r = kFffd;
  // Sanitize replaces a truncated E4 B8 with one U+FFFD, but E0 80 80 with three, as 80 cannot
  // follow E0. The Latin-1 repair turns E4 into C3 A4, yet keeps E0 80 80 and drops NUL. Lead-byte
  // counting trusts the announced length when it fits: E4 B8 'b' is one character, while E4 B8 at
  // the end is two. Five stray continuation bytes give a tail of only 4.
  return {
      {"empty", "", true, "", 0, "", 0, 0},
      {"ascii", "ab", true, "ab", 2, "ab", 0, 2},
      {"valid two and three bytes", Bytes({0xC3, 0xA9, 0xE4, 0xB8, 0xAD}), true,
       Bytes({0xC3, 0xA9, 0xE4, 0xB8, 0xAD}), 2, Bytes({0xC3, 0xA9, 0xE4, 0xB8, 0xAD}), 0, 2},
      {"valid four bytes", Bytes({0xF0, 0x9F, 0x98, 0x80}), true, Bytes({0xF0, 0x9F, 0x98, 0x80}),
       1, Bytes({0xF0, 0x9F, 0x98, 0x80}), 0, 1},
      {"truncated three-byte at the end", Bytes({'a', 0xE4, 0xB8}), false, "a" + r, 2,
       Bytes({'a', 0xC3, 0xA4, 0xC2, 0xB8}), 2, 3},
      {"truncated three-byte before ascii", Bytes({0xE4, 0xB8, 'b'}), false, r + "b", 2,
       Bytes({0xC3, 0xA4, 0xC2, 0xB8, 'b'}), 0, 1},
      {"truncated four-byte", Bytes({0xF0, 0x9F, 0x98}), false, r, 1,
       Bytes({0xC3, 0xB0, 0xC2, 0x9F, 0xC2, 0x98}), 3, 3},
      {"overlong two-byte", Bytes({0xC0, 0x80}), false, r + r, 2, Bytes({0xC3, 0x80, 0xC2, 0x80}),
       0, 1},
      {"overlong three-byte", Bytes({0xE0, 0x80, 0x80}), false, r + r + r, 3,
       Bytes({0xE0, 0x80, 0x80}), 0, 1},
      {"overlong four-byte", Bytes({0xF0, 0x80, 0x80, 0x80}), false, r + r + r + r, 4,
       Bytes({0xF0, 0x80, 0x80, 0x80}), 0, 1},
      {"surrogate", Bytes({0xED, 0xA0, 0x80}), false, r + r + r, 3, Bytes({0xED, 0xA0, 0x80}), 0,
       1},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), false, r + r + r + r, 4,
       Bytes({0xF4, 0x90, 0x80, 0x80}), 0, 1},
      {"lead 0xF5", Bytes({0xF5, 0x80, 0x80, 0x80}), false, r + r + r + r, 4,
       Bytes({0xF5, 0x80, 0x80, 0x80}), 0, 1},
      {"stray continuation", Bytes({'a', 0x80, 'b'}), false, "a" + r + "b", 3,
       Bytes({'a', 0xC2, 0x80, 'b'}), 0, 3},
      {"five continuation bytes", Bytes({0x80, 0x80, 0x80, 0x80, 0x80}), false, r + r + r + r + r,
       5, Bytes({0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80}), 4, 5},
      {"byte 0xFF", Bytes({0xFF}), false, r, 1, Bytes({0xC3, 0xBF}), 0, 1},
      {"NUL", Bytes({'a', 0, 'b'}), true, Bytes({'a', 0, 'b'}), 3, "ab", 0, 3},
      {"more continuations than announced", Bytes({0xC3, 0xA9, 0xA9}), false,
       Bytes({0xC3, 0xA9}) + r, 2, Bytes({0xC3, 0xA9, 0xC2, 0xA9}), 0, 2},
  };
}

TEST(Utf8, EveryRuleOnTheSameInputs) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsValid(row.in), row.valid);
    EXPECT_EQ(Sanitize(row.in), row.sanitized);
    EXPECT_EQ(CountChars(row.in), row.chars);
    EXPECT_EQ(RepairAsLatin1(row.in), row.latin1);
    EXPECT_EQ(IncompleteTailBytes(row.in), row.tail);
    const std::vector<std::size_t> starts = LeadLengthCharStarts(row.in);
    // The list ends with the input's size as an extra entry, so an empty input gives one entry and
    // no characters.
    EXPECT_EQ(starts.size() - 1, row.lead_chars);
    EXPECT_EQ(starts.back(), row.in.size());
    EXPECT_TRUE(IsValid(Sanitize(row.in)));
  }
}

TEST(Utf8, DecodeOneGivesTheScalarOrTheIllFormedSubpart) {
  struct Case {
    std::string in;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // The length says how far a caller moves on. E4 B8 'x' gives 2 because B8 is a possible second
  // byte; E0 9F 80 gives 1 because after E0 the second byte must be at least A0. F4 8F BF BF is
  // the highest valid scalar.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {Bytes({0xC3, 0xA9}), U'\u00E9', 2, true},
      {Bytes({0xE4, 0xB8, 0xAD}), U'\u4E2D', 3, true},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), U'\U0010FFFF', 4, true},
      {Bytes({0xE4, 0xB8, 'x'}), kReplacement, 2, false},  // the lead and one good byte
      {Bytes({0xE0, 0x9F, 0x80}), kReplacement, 1,
       false},  // overlong: the second byte is out of range
      {Bytes({0xF0, 0x9F, 0x98}), kReplacement, 3, false},  // runs into the end
      {Bytes({0x80}), kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    const Decoded d = DecodeOne(c.in, 0);
    EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(c.in);
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.in);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, BoundaryAtOrBeforeNeverSplitsACharacter) {
  // The three-byte character covers offsets 1 to 3, so 2 and 3 fall back to 1 while 4 is already a
  // boundary. An offset past the end is cut to the size, 5.
  const std::string text = Bytes({'a', 0xE4, 0xB8, 0xAD, 'b'});
  EXPECT_EQ(BoundaryAtOrBefore(text, 0), 0u);
  EXPECT_EQ(BoundaryAtOrBefore(text, 1), 1u);
  EXPECT_EQ(BoundaryAtOrBefore(text, 2), 1u);
  EXPECT_EQ(BoundaryAtOrBefore(text, 3), 1u);
  EXPECT_EQ(BoundaryAtOrBefore(text, 4), 4u);
  EXPECT_EQ(BoundaryAtOrBefore(text, 99), 5u);
  // With no lead byte to find, the search stops at the start of the text.
  EXPECT_EQ(BoundaryAtOrBefore(Bytes({0x80, 0x80}), 1), 0u);
}

}  // namespace
}  // namespace ondrik::utf8
