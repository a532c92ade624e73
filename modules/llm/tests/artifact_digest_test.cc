/*
 * Hashes small files written to a temporary directory and compares the results with fixed digests,
 * then checks how an expected digest is normalized and matched against a file. Where sha256sum is
 * installed, its output serves as a second opinion on the same files. The last table runs the
 * whole check, from a path and an expected text to a yes or no.
 */
#include "vexa/modules/llm/artifact_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/temp_dir.h"

namespace vexa::modules::llm {
namespace {

using testing::kEmptySha256;
using testing::kMod251Sha256;
using testing::TempDir;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The digest as the system's sha256sum prints it, or empty when the tool
// is not installed.
std::string SystemSha256(const std::string& path) {
  // A missing tool or a failed pipe gives empty text, and KnownFixtures then skips this comparison
  // instead of failing.
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) return {};
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128] = {};
  std::string out;
  if (std::fgets(line, sizeof(line), pipe) != nullptr) out = line;
  ::pclose(pipe);
  // With no space in the output, find gives npos and the length falls back to the whole text, so
  // empty output stays empty.
  return out.substr(0, std::min<size_t>(out.find(' '), out.size()));
}

TEST(Sha256FileHexTest, KnownFixtures) {
  TempDir dir;
  const std::string big = dir.Write("mod251.bin", testing::Mod251Bytes());
  const std::string empty = dir.Write("empty.bin", "");

  EXPECT_EQ(Sha256FileHex(big), kMod251Sha256);
  EXPECT_EQ(Sha256FileHex(empty), kEmptySha256);

  for (const std::string& path : {big, empty}) {
    const std::string system_digest = SystemSha256(path);
    if (!system_digest.empty()) {
      EXPECT_EQ(Sha256FileHex(path), system_digest) << path;
    }
  }
}

TEST(Sha256FileHexTest, MissingFileGivesEmptyText) {
  TempDir dir;
  EXPECT_EQ(Sha256FileHex(dir.File("absent.gguf")), "");
}

// The prefix match is case-sensitive, so "SHA256:abc" is lowered but keeps its prefix. One prefix
// is removed per call, and spaces stay.
TEST(NormalizeSha256HexTest, Cases) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"sha256:ABCdef", "abcdef"},
      {"SHA256:abc", "sha256:abc"},
      {"sha256:", ""},
      {"sha256", "sha256"},
      {"  A b ", "  a b "},
      {"sha256:sha256:x", "sha256:x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSha256Hex(c.in), c.out) << c.in;
}

// An empty expected digest verifies even when the file does not exist, but the prefix alone is not
// treated as empty and fails. The length must match too: 63 digits or a trailing space fail.
TEST(VerifyArtifactSha256Test, Table) {
  TempDir dir;
  const std::string file = dir.Write("model.gguf", testing::Mod251Bytes());
  const std::string missing = dir.File("missing.gguf");
  const std::string digest = kMod251Sha256;

  const struct {
    const char* label;
    std::string path;
    std::string expected;
    bool verifies;
  } cases[] = {
      {"empty expected, missing file", missing, "", true},
      {"exact digest", file, digest, true},
      {"upper case", file, Upper(digest), true},
      {"sha256: prefix", file, "sha256:" + digest, true},
      {"prefix and upper case", file, "sha256:" + Upper(digest), true},
      {"SHA256: prefix", file, "SHA256:" + digest, false},
      {"prefix alone", file, "sha256:", false},
      {"missing file", missing, digest, false},
      {"other digest", file, kEmptySha256, false},
      {"truncated digest", file, digest.substr(0, 63), false},
      {"trailing space", file, digest + " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyArtifactSha256(c.path, c.expected), c.verifies) << c.label;
  }
}

}  // namespace
}  // namespace vexa::modules::llm
