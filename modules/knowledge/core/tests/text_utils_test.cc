/*
 * Checks the byte repair of UTF-8, gap removal between CJK characters, the Kangxi table, cosine
 * similarity and SHA-256. Fixed cases name the exact result; for the repair, two seeded random
 * tests add properties: the output is well-formed and free of NUL, a second pass changes nothing,
 * and valid input comes back as it was. Well-formed here means matching lead and continuation
 * bytes, so overlong three-byte forms and surrogates pass.
 */
#include "vexa/modules/knowledge/core/text/text_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "text/kangxi_table.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {
namespace {

// Spelling bytes as numbers allows a 0x00 inside the string and keeps a following letter from
// being read as part of a hex escape.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(SanitizeUtf8Test, ByteCases) {
  // A byte that fits no character is read as Latin-1 and written as two bytes: 0xE9 splits into
  // top bits 3 and low bits 0x29, which gives C3 A9. NULs must go first: C3 00 A9 closes up to a
  // valid C3 A9, where a later removal would leave both bytes re-encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("a\0b", 3), "ab"},
      {std::string("\0\0", 2), ""},
      {Bytes({0xE9}), Bytes({0xC3, 0xA9})},                    // é as Latin-1
      {Bytes({0xC0, 0x80}), Bytes({0xC3, 0x80, 0xC2, 0x80})},  // overlong NUL
      {Bytes({0xC1, 0xBF}), Bytes({0xC3, 0x81, 0xC2, 0xBF})},
      {Bytes({'x', 0xE4, 0xB8}), Bytes({'x', 0xC3, 0xA4, 0xC2, 0xB8})},  // truncated
      {Bytes({0xC3, 'A'}), Bytes({0xC3, 0x83, 'A'})},                    // bad continuation
      {Bytes({0xF8, 0xFF}), Bytes({0xC3, 0xB8, 0xC3, 0xBF})},
      {Bytes({0x80}), Bytes({0xC2, 0x80})},              // stray continuation
      {Bytes({0xC3, 0x00, 0xA9}), Bytes({0xC3, 0xA9})},  // NULs go first
      // Kept as they are: structurally well-formed, though not valid Unicode.
      {Bytes({0xE0, 0x80, 0x80}), Bytes({0xE0, 0x80, 0x80})},  // overlong three-byte
      {Bytes({0xED, 0xA0, 0x80}), Bytes({0xED, 0xA0, 0x80})},  // surrogate
      {Bytes({0xF5, 0x80, 0x80, 0x80}), Bytes({0xF5, 0x80, 0x80, 0x80})},
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(SanitizeUtf8(in), out) << testing::PrintToString(in);
  }
}

// Structural well-formedness as the repair promises it, checked here
// independently of the code under test.
bool IsStructurallyValid(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    // Bytes 0x80 to 0xC1 fall through to the last branch: they are continuations or the leads of
    // overlong two-byte forms.
    if (b < 0x80)
      length = 1;
    else if (b >= 0xC2 && b <= 0xDF)
      length = 2;
    else if ((b & 0xF0) == 0xE0)
      length = 3;
    else if ((b & 0xF8) == 0xF0)
      length = 4;
    else
      return false;
    // Comes before the continuation bytes are read, so a truncated character fails without an
    // access past the end.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(SanitizeUtf8Test, RandomBytesComeOutValidWithoutNul) {
  // The fixed seed repeats the same inputs on each run.
  std::mt19937 rng(20240611);
  // Bytes that matter to the repair are drawn far more often than chance.
  const std::vector<unsigned char> interesting = {0x00, 'a',  0x7F, 0x80, 0xBF, 0xC0, 0xC1,
                                                  0xC2, 0xDF, 0xE0, 0xE4, 0xED, 0xEF, 0xF0,
                                                  0xF4, 0xF5, 0xF7, 0xF8, 0xFF, 0xB8, 0xAD};
  for (int round = 0; round < 20000; ++round) {
    const size_t length = rng() % 24;
    std::string input;
    for (size_t k = 0; k < length; ++k) {
      // An odd draw takes a byte from the list, an even one takes any of the 256 values.
      input.push_back(
          static_cast<char>(rng() % 2 ? interesting[rng() % interesting.size()] : rng() % 256));
    }
    const std::string output = SanitizeUtf8(input);
    ASSERT_EQ(output.find('\0'), std::string::npos) << testing::PrintToString(input);
    ASSERT_TRUE(IsStructurallyValid(output)) << testing::PrintToString(input);
    if (IsStructurallyValid(input) && input.find('\0') == std::string::npos) {
      ASSERT_EQ(output, input);
    }
    ASSERT_EQ(SanitizeUtf8(output), output) << "repair is not idempotent";
  }
}

TEST(SanitizeUtf8Test, ValidTextWithoutNulComesBackByteForByte) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (int k = 0; k < 16; ++k) {
      // One range for each encoded length, picked evenly so that short and long characters mix.
      // The first starts at 1 to keep NUL out, and the third takes in surrogates, which the repair
      // leaves alone.
      const uint32_t ranges[][2] = {{1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
      const auto& range = ranges[rng() % 4];
      input += EncodeUtf8(static_cast<uint32_t>(range[0] + rng() % (range[1] - range[0] + 1)));
    }
    ASSERT_EQ(SanitizeUtf8(input), input) << testing::PrintToString(input);
  }
}

TEST(CollapseCjkInterCharGapsTest, Cases) {
  // A gap goes only when both neighbours are CJK, and one character can end one gap and begin the
  // next, as in the third case. In the overlong form, C1 81 decodes to 1 * 64 + 1, which is 65 or
  // "A".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"中 文", "中文"},
      {"中\u3000 \n文", "中文"},
      {"中\t\r\f文 字", "中文字"},
      {"中 a", "中 a"},
      {"a 中", "a 中"},
      {"中 ", "中 "},
      {"中\v文", "中\v文"},        // vertical tab is no gap whitespace
      {"中 。文", "中 。文"},      // CJK punctuation is not CJK
      {"かな カナ", "かな カナ"},  // nor is kana
      {"a  b", "a  b"},
      {"⼀ ⼆", "一二"},  // Kangxi radicals become ideographs
      {"中 ⼆", "中二"},
      {"⼀", "⼀"},  // one character: unchanged
      {"\xE9", "\xE9"},
      {"a\xE9", "a\xC3\xA9"},  // every character is re-encoded
      {"\xC1\x81"
       "b",
       "Ab"},             // an overlong form becomes its shortest form
      {"𠀀 𠀁", "𠀀𠀁"},  // extension B
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(CollapseCjkInterCharGaps(in), out) << in;
  }
}

TEST(KangxiTableTest, MapsEveryRadicalToAUnifiedIdeograph) {
  // 0x2F00 to 0x2FD5 are 0xD5 + 1, or 214, code points; the values just outside come back
  // unmapped.
  ASSERT_EQ(kKangxiRadicalCount, 214u);
  EXPECT_EQ(MapKangxiRadical(0x2F00), 0x4E00u);
  EXPECT_EQ(MapKangxiRadical(0x2F08), 0x4EBAu);  // ⼈ to 人
  EXPECT_EQ(MapKangxiRadical(0x2FD5), 0x9FA0u);
  EXPECT_EQ(MapKangxiRadical(0x2EFF), 0x2EFFu);
  EXPECT_EQ(MapKangxiRadical(0x2FD6), 0x2FD6u);
  for (size_t i = 0; i < kKangxiRadicalCount; ++i) {
    const uint32_t target = kKangxiRadicalTargets[i];
    EXPECT_TRUE(target >= 0x4E00 && target <= 0x9FFF) << "radical " << std::hex << (0x2F00 + i);
  }
}

TEST(CosineSimilarityTest, Cases) {
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    float expected;
  };
  // Unequal lengths, empty vectors and zero vectors give 0 instead of an error or NaN. For (3, 4)
  // and (4, 3) the dot product is 12 + 12 and both norms are 5, hence 24 / 25.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3}, 1.0f},
      {{1, 2, 3}, {-1, -2, -3}, -1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 2}, {1, 2, 3}, 0.0f},  // different lengths
      {{}, {}, 0.0f},
      {{0, 0, 0}, {1, 2, 3}, 0.0f},  // all zero
      {{1, 2, 3}, {0, 0, 0}, 0.0f},
      {{3, 4}, {4, 3}, 24.0f / 25.0f},
      {{1e20f, 1e20f}, {1e20f, 1e20f}, 1.0f},  // squares overflow a float, not a double
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(CosineSimilarity(c.a, c.b), c.expected, 1e-6)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
  }
}

TEST(Sha256HexTest, FipsVectors) {
  // The 56-byte input needs a second 64-byte block, since padding adds a marker byte and an 8-byte
  // length: 56 + 9 is 65. The last case shows that the length comes from the string and not from a
  // terminator.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& [in, digest] : cases) {
    EXPECT_EQ(Sha256Hex(in), digest) << "input of " << in.size() << " bytes";
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
