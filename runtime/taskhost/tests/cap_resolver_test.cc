/*
 * Checks how a capability id is turned into a package folder and how the manifest in that folder
 * is read. Tests lay out real files in a temporary folder, with the package root one level below
 * it so that packages can also be placed outside the root. Resolvers are built after the files
 * they need and are thrown away after use. Errors are compared by text, so rewording a message
 * means changing the tests as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/cap_manifest.h"
#include "src/cap_resolver.h"
#include "test_support.h"

namespace urt {
namespace {

namespace fs = std::filesystem;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Has no capability_id, so tests can see the resolver supply the requested one. Its kind only has
// to be a recognised one, as nothing here runs the package.
constexpr const char* kWasmManifest = R"({"id":"pkg","version":"1.2","runtime":{"kind":"wasm"}})";

class CapResolverTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "caps"; }
  // Returns a new resolver on each call, so no lookup can depend on an earlier one.
  CapResolver Resolver(Json installed = Json::object()) const {
    return CapResolver(Json{{"root", root().string()}, {"installed", std::move(installed)}});
  }
  TempDir tmp_;
};

TEST_F(CapResolverTest, PointerFileNamesTheVersionFolder) {
  WriteFile(root() / "a.b" / "release-2" / "cap.manifest.json", kWasmManifest);
  // Only the first line counts, and the blanks, tab and carriage return at its end must be
  // stripped, or the folder "release-2" would not be found.
  WriteFile(root() / "a.b" / "current", "release-2  \t\r\nignored second line\n");
  EXPECT_EQ(Resolver().ResolveRoot("a.b"), (root() / "a.b" / "release-2").string());
  std::string error;
  auto manifest = Resolver().LoadManifest("a.b", &error);
  ASSERT_TRUE(manifest.has_value()) << error;
  // The manifest names no capability_id, so the requested id is filled in, while "id" keeps the
  // package's own value "pkg".
  EXPECT_EQ(manifest->capability_id, "a.b");
  EXPECT_EQ(manifest->id, "pkg");
  EXPECT_EQ(manifest->version, "1.2");
  EXPECT_EQ(manifest->kind, RuntimeKind::kWasm);
}

TEST_F(CapResolverTest, SymlinkedCurrentResolvesToItsTarget) {
  WriteFile(root() / "a.b" / "v1" / "cap.manifest.json", kWasmManifest);
  fs::create_directory_symlink(root() / "a.b" / "v1", root() / "a.b" / "current");
  // The path expected is that of the link's target "v1", not the one ending in "current".
  EXPECT_EQ(Resolver().ResolveRoot("a.b"), (root() / "a.b" / "v1").string());
}

// Here "current" is a real folder with the manifest inside, neither a link nor a pointer file.
TEST_F(CapResolverTest, CurrentFolderIsThePackageItself) {
  WriteFile(root() / "a.b" / "current" / "cap.manifest.json", kWasmManifest);
  EXPECT_EQ(Resolver().ResolveRoot("a.b"), (root() / "a.b" / "current").string());
}

TEST_F(CapResolverTest, InstalledPathWinsAndAMissingOneFallsBackToRoot) {
  WriteFile(tmp_.path() / "elsewhere" / "cap.manifest.json", kWasmManifest);
  WriteFile(root() / "a.b" / "current" / "cap.manifest.json", kWasmManifest);
  // The trailing "." checks that an installed path is normalised, since the expected result has
  // none. The path for "gone" does not exist, which forces the fall-back to the root.
  const Json installed = {{"a.b", {{"path", (tmp_.path() / "elsewhere" / ".").string()}}},
                          {"gone", {{"path", (tmp_.path() / "missing").string()}}}};
  EXPECT_EQ(Resolver(installed).ResolveRoot("a.b"), (tmp_.path() / "elsewhere").string());
  WriteFile(root() / "gone" / "current" / "cap.manifest.json", kWasmManifest);
  EXPECT_EQ(Resolver(installed).ResolveRoot("gone"), (root() / "gone" / "current").string());
}

// A pointer to a folder that does not exist yields the path of the pointer file itself. The
// failure then appears only when the manifest is loaded, and its message names that path.
TEST_F(CapResolverTest, PointerToMissingFolderFallsBackToThePointerFile) {
  WriteFile(root() / "a.b" / "current", "release-9\n");
  const std::string pointer = (root() / "a.b" / "current").string();
  EXPECT_EQ(Resolver().ResolveRoot("a.b"), pointer);
  std::string error;
  EXPECT_FALSE(Resolver().LoadManifest("a.b", &error).has_value());
  EXPECT_EQ(error, "cap.manifest.json not found under " + pointer);
}

TEST_F(CapResolverTest, IdsThatWouldLeaveTheRootAreNotInstalled) {
  // A package the ids below would reach if they were joined under the root.
  WriteFile(tmp_.path() / "current" / "cap.manifest.json", kWasmManifest);
  WriteFile(root() / "a" / "b" / "current" / "cap.manifest.json", kWasmManifest);
  WriteFile(root() / "current" / "cap.manifest.json", kWasmManifest);
  for (const std::string& id :
       std::vector<std::string>{"..", ".", "a/b", "a\\b", std::string("a\0b", 3), "/abs"}) {
    std::string error;
    EXPECT_EQ(Resolver().ResolveRoot(id), "") << id;
    EXPECT_FALSE(Resolver().LoadManifest(id, &error).has_value()) << id;
    EXPECT_EQ(error, "CAP package not installed for capability_id=" + id);
  }
}

// An id that is refused under the root can still be installed by an explicit path, because that
// lookup compares keys and joins nothing. A difference in letter case is enough to miss.
TEST_F(CapResolverTest, InstalledLookupUsesTheExactKey) {
  WriteFile(tmp_.path() / "pkg" / "cap.manifest.json", kWasmManifest);
  const Json installed = {{"../x", {{"path", (tmp_.path() / "pkg").string()}}}};
  EXPECT_EQ(Resolver(installed).ResolveRoot("../x"), (tmp_.path() / "pkg").string());
  EXPECT_EQ(Resolver(installed).ResolveRoot("../X"), "");
}

TEST_F(CapResolverTest, NothingInstalled) {
  fs::create_directories(root());
  // Covers a root without the package, an empty root, a root that is not a string, a table without
  // a root, a table that is not an object, and an empty id. All of them give the same message.
  const struct {
    Json caps;
    const char* id;
  } cases[] = {
      {Json{{"root", root().string()}}, "a.b"},
      {Json{{"root", ""}}, "a.b"},
      {Json{{"root", 5}}, "a.b"},
      {Json::object(), "a.b"},
      {Json::array(), "a.b"},
      {Json{{"root", root().string()}}, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(CapResolver(c.caps).LoadManifest(c.id, &error).has_value()) << c.caps.dump();
    EXPECT_EQ(error, std::string("CAP package not installed for capability_id=") + c.id);
  }
}

TEST_F(CapResolverTest, OverlongIdRaisesTheFileSystemError) {
  fs::create_directories(root());
  try {
    // A name of 300 bytes is over the 255 that common Linux file systems allow. The resolver lets
    // the file system error through instead of reporting the package as not installed.
    Resolver().ResolveRoot(std::string(300, 'x'));
    FAIL() << "no error raised";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
  }
}

TEST_F(CapResolverTest, ManifestErrorTable) {
  const struct {
    const char* name;
    const char* content;  // null: no manifest file; "<dir>": a folder in its place
    // Holds only the beginning of the expected message, because paths and parser details follow
    // it.
    std::string error;
  } cases[] = {
      {"no manifest", nullptr, "cap.manifest.json not found under "},
      {"folder in place of the file", "<dir>", "cannot open "},
      {"empty", "", "cap.manifest.json is empty"},
      {"broken json", "{\"runtime\":", "invalid cap.manifest.json: [json.exception.parse_error"},
      {"comments", "{/*x*/}", "invalid cap.manifest.json: [json.exception.parse_error"},
      {"array", "[]", "cap.manifest.json root must be object"},
      {"no runtime", "{}", "runtime.kind missing or unsupported"},
      {"runtime as text", R"({"runtime":"process"})", "runtime.kind missing or unsupported"},
      {"kind as number", R"({"runtime":{"kind":1}})", "runtime.kind missing or unsupported"},
      {"kind in capitals", R"({"runtime":{"kind":"Process"}})",
       "runtime.kind missing or unsupported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so a manifest written for one cannot be picked up by the
    // next.
    const fs::path package = tmp_.path() / ("pkg" + std::to_string(n++));
    fs::create_directories(package);
    if (c.content != nullptr && std::string(c.content) == "<dir>") {
      fs::create_directories(package / "cap.manifest.json");
    } else if (c.content != nullptr) {
      WriteFile(package / "cap.manifest.json", c.content);
    }
    std::string error;
    EXPECT_FALSE(LoadCapManifest(package.string(), &error).has_value()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
  }
}

TEST_F(CapResolverTest, ManifestFieldsAndKindAliases) {
  WriteFile(
      tmp_.path() / "n" / "cap.manifest.json",
      R"({"capability_id":"own.id","id":7,"runtime":{"kind":"native","library":"x.so"},"platform":[1],
                "extensions":{"k":1}})");
  std::string error;
  auto manifest = LoadCapManifest((tmp_.path() / "n").string(), &error);
  ASSERT_TRUE(manifest.has_value()) << error;
  EXPECT_EQ(manifest->kind, RuntimeKind::kNativeDll);
  EXPECT_EQ(manifest->capability_id, "own.id");
  EXPECT_EQ(manifest->id, "");
  EXPECT_EQ(manifest->platform, Json::object());
  EXPECT_EQ(manifest->runtime, (Json{{"kind", "native"}, {"library", "x.so"}}));
  EXPECT_EQ(manifest->document["extensions"], (Json{{"k", 1}}));

  WriteFile(root() / "a.b" / "current" / "cap.manifest.json",
            R"({"capability_id":"own.id","runtime":{"kind":"itask"}})");
  auto loaded = Resolver().LoadManifest("a.b", &error);
  ASSERT_TRUE(loaded.has_value());
  // The manifest's own capability_id wins over the requested "a.b", the opposite case to a
  // manifest that names none.
  EXPECT_EQ(loaded->capability_id, "own.id");
  EXPECT_EQ(loaded->kind, RuntimeKind::kItaskModule);
}

// The resolver accepts an installed path that is a regular file, so the error comes from looking
// for the manifest below it.
TEST_F(CapResolverTest, RegularFileAsPackageRootHasNoManifest) {
  WriteFile(tmp_.path() / "file", "x");
  const Json installed = {{"a.b", {{"path", (tmp_.path() / "file").string()}}}};
  std::string error;
  EXPECT_FALSE(Resolver(installed).LoadManifest("a.b", &error).has_value());
  EXPECT_EQ(error, "cap.manifest.json not found under " + (tmp_.path() / "file").string());
}

TEST(NormalizeExistingPathTest, MissingPathsAreEmptyAndDotsAreResolved) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "b");
  EXPECT_EQ(NormalizeExistingPath((tmp.path() / "a" / "b" / ".." / "b").string()),
            (tmp.path() / "a" / "b").string());
  EXPECT_EQ(NormalizeExistingPath((tmp.path() / "nope").string()), "");
  EXPECT_EQ(NormalizeExistingPath(""), "");
  // An overlong path counts as missing here and raises nothing, unlike an overlong id given to
  // ResolveRoot.
  EXPECT_EQ(NormalizeExistingPath(std::string(5000, 'z')), "");
}

TEST(ReadTextFileTest, ReadsBytesAndReportsUnopenableFiles) {
  TempDir tmp;
  // The five bytes include a NUL and a CR LF pair, so the comparison fails if reading stops at the
  // NUL or translates line ends.
  WriteFile(tmp.path() / "f", std::string("a\0b\r\n", 5));
  std::string error;
  EXPECT_EQ(ReadTextFile((tmp.path() / "f").string(), &error), std::string("a\0b\r\n", 5));
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(ReadTextFile((tmp.path() / "missing").string(), &error), "");
  EXPECT_FALSE(error.empty());
  // Reading a folder gives empty text, and a null error pointer is accepted.
  EXPECT_EQ(ReadTextFile(tmp.str(), nullptr), "");
}

}  // namespace
}  // namespace urt
