/*
 * Checks the embedded UI files from storage to answer: the table's entries against the fixture
 * folder and its manifest, the script hashes, the mapping of addresses to files, and the Brotli
 * decoder on damaged input. The helpers work out expected values on their own, by reading the
 * folder and hashing the text themselves.
 */
#include "ondrik/shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ondrik::shell {
const EmbeddedTable& FixtureUiTable();

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the quoted form of a Content-Security-Policy hash source. A SHA-256 digest is 32 bytes,
// which Base64 turns into 44 characters; EVP_EncodeBlock returns that length without the NUL it
// also writes. With the prefix of 8 and the closing quote the result has 53 characters.
std::string HashText(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                          static_cast<int>(length));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

// Drops a CR only when an LF follows directly: CR CR LF becomes CR LF, and a lone CR stays.
std::string WithoutCrBeforeLf(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The fixture folder as the table should hold it: key -> bytes.
std::map<std::string, std::string> FixtureFiles() {
  // The map sorts by path, which lets a test walk it in step with the table's entries.
  std::map<std::string, std::string> out;
  const fs::path root = SHELL_FIXTURE_UI_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out["/" + fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
  }
  return out;
}

TEST(AssetTable, HoldsExactlyTheFolderAndDecodesEachFile) {
  AssetTable table(FixtureUiTable());
  auto files = FixtureFiles();
  ASSERT_EQ(files.size(), 7u);
  auto entries = table.Entries();
  ASSERT_EQ(entries.size(), files.size());
  auto file = files.begin();
  for (const auto& [path, stream] : entries) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(path, file->first);
    EXPECT_FALSE(stream.empty());
    auto decoded = table.Get(path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, file->second);  // CRLF files keep their CRLF
    ++file;
  }
  // Makes sure the fixture really contains CRLF; without it the byte comparison above would prove
  // nothing about line ends.
  EXPECT_NE(files["/index.html"].find("\r\n"), std::string::npos);
  // Keys match exactly: case counts and the leading slash is required.
  EXPECT_FALSE(table.Get("/missing").has_value());
  EXPECT_FALSE(table.Get("/INDEX.HTML").has_value());
  EXPECT_FALSE(table.Get("index.html").has_value());
}

TEST(AssetTable, ManifestAgreesWithTheTable) {
  AssetTable table(FixtureUiTable());
  nlohmann::json manifest = nlohmann::json::parse(ReadFile(SHELL_FIXTURE_MANIFEST));
  auto entries = table.Entries();
  ASSERT_EQ(manifest["files"].size(), entries.size());
  // The manifest lists the files in table order, "stored" being the compressed length and "size"
  // the decoded one.
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& item = manifest["files"][i];
    SCOPED_TRACE(item.dump());
    EXPECT_EQ(item["path"], std::string(entries[i].first));
    EXPECT_EQ(item["stored"], entries[i].second.size());
    EXPECT_EQ(item["size"], table.Get(entries[i].first)->size());
  }
  std::vector<std::string> hashes;
  for (const auto& h : table.ScriptHashes()) hashes.push_back(h.text);
  EXPECT_EQ(manifest["script_hashes"], hashes);
}

TEST(AssetTable, ScriptHashesAreOverTheLfFormOfServedScripts) {
  AssetTable table(FixtureUiTable());
  std::vector<std::string> expected;
  for (const auto& [path, stream] : table.Entries()) {
    if (!path.ends_with(".js")) continue;
    expected.push_back(HashText(WithoutCrBeforeLf(*table.Get(path))));
  }
  // The table keeps its hashes sorted by text, not in path order.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 2u);
  std::vector<std::string> stored;
  for (const auto& h : table.ScriptHashes()) {
    EXPECT_EQ(h.kind, "script");
    EXPECT_EQ(h.text.size(), 53u);
    stored.push_back(h.text);
  }
  EXPECT_EQ(stored, expected);
  // The CRLF script's hash is not that of its bytes as served.
  std::string served = *table.Get("/bridge.js");
  // This also proves that bridge.js is served with CRLF: were it LF only, its hash would be among
  // the stored ones.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), HashText(served)), 0);
  EXPECT_EQ(table.ScriptHashesFor("/index.html").size(), stored.size());
}

TEST(AssetTable, ResolvesFixtureRequests) {
  AssetTable table(FixtureUiTable());
  auto files = FixtureFiles();
  // Query and fragment are cut off and %61 is decoded to "a" before the look-up. "/guide" finds
  // "/guide/index.html"; a path the table lacks, such as the upper-case MARK.PNG, gets the index
  // page with status 200. For gone.js the type follows the requested name, not the body, so the
  // page goes out as text/javascript.
  struct Case {
    const char* url;
    std::string body;
    const char* type;
  } cases[] = {
      {"ondrik://localhost/", files["/index.html"], "text/html"},
      {"ondrik://localhost/portal/v2/overview", files["/index.html"], "text/html"},
      {"ondrik://localhost/assets/app-T3st.js?v=1#x", files["/assets/app-T3st.js"],
       "text/javascript"},
      {"ondrik://localhost/%61ssets/app-T3st.css", files["/assets/app-T3st.css"], "text/css"},
      {"ondrik://localhost/bridge.js", files["/bridge.js"], "text/javascript"},
      {"ondrik://localhost/brand/mark.png", files["/brand/mark.png"], "image/png"},
      {"ondrik://localhost/BRAND/MARK.PNG", files["/index.html"], "text/html"},
      {"ondrik://localhost/notes.xyz", files["/notes.xyz"], "text/html"},
      {"ondrik://localhost/guide", files["/guide/index.html"], "text/html"},
      {"ondrik://localhost/assets/gone.js", files["/index.html"], "text/javascript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    webview::AssetResponse r = webview::resolve_asset_path(table, c.url, "ondrik://localhost");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Security-Policy"), "");
  }
}

std::string Compress(const std::string& input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the length written.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(BrotliStream, DecodesAcrossWindowsAndRefusesDamage) {
  // The fixed seed gives the same bytes on each run. 50000 picks out of four letters carry about 2
  // bits each, some 12500 bytes, so the stream stays well above 4096 even when compressed.
  std::mt19937 rng(7);
  std::string big;
  for (int i = 0; i < 50000; ++i) big.push_back(static_cast<char>('a' + rng() % 4));
  big += std::string(40000, 'z');
  std::string stream = Compress(big);
  ASSERT_GT(stream.size(), 4096u);
  EXPECT_EQ(DecodeBrotliStream(stream), big);

  // Input has to end exactly where the stream does: half a stream and one extra byte are both
  // refused. Zero bytes are no stream, while the compressed form of an empty text decodes to an
  // empty text.
  EXPECT_EQ(DecodeBrotliStream(stream.substr(0, stream.size() / 2)), std::nullopt);
  EXPECT_EQ(DecodeBrotliStream(stream + "x"), std::nullopt);
  EXPECT_EQ(DecodeBrotliStream(""), std::nullopt);
  EXPECT_EQ(DecodeBrotliStream("not brotli at all"), std::nullopt);
  EXPECT_EQ(DecodeBrotliStream(Compress("")), "");
}

// An entry that cannot be decoded counts as absent: Get returns nothing and the request gets the
// index page, still under the type of the .js path.
TEST(AssetTable, CorruptStreamFallsThroughToThePage) {
  const std::string page = Compress("<p>page</p>");
  static const unsigned char kGarbage[] = {0xff, 0xfe, 0xfd, 0x00, 0x13};
  const EmbeddedFile files[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()},
      {"/app.js", kGarbage, sizeof kGarbage},
  };
  AssetTable table(EmbeddedTable{files, 2, nullptr, 0});
  EXPECT_FALSE(table.Get("/app.js").has_value());
  webview::AssetResponse r =
      webview::resolve_asset_path(table, "ondrik://localhost/app.js", "ondrik://localhost");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>page</p>");
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript");
}

}  // namespace
}  // namespace ondrik::shell
