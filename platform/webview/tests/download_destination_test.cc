/*
 * Tests how a download gets its place on disk. A suggested name is cut to a base name, a number is
 * added while the name is taken, and an empty file is created to hold the result until the data
 * arrives or the reservation is released. The tests work on real temporary folders and look at the
 * files afterwards, because the rules that matter are that existing content survives and symbolic
 * links are not followed.
 */
#include "ondrik/webview/download_destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::webview {
namespace {

// The shared temporary folder, under the names these tests use.
class TempFolder : public test_support::TempDir {
 public:
  TempFolder() : TempDir("download_dest_") {}
  std::string Path() const { return str(); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link counts as a link and fails the test even if it points to an empty
// file.
bool IsEmptyRegularFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

// Both slash and backslash separate folders. When nothing usable is left, as in "folder/" or
// "folder/..", the name falls back to "download.bin", while a leading dot alone is no reason to
// reject a name.
TEST(DownloadDestination, KeepsTheBaseNameOnly) {
  struct Case {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"a.bin", "a.bin"},
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"sub\\dir\\clip.mp4", "clip.mp4"},
      {"a b (1).mp4", "a b (1).mp4"},
      {"", "download.bin"},
      {".", "download.bin"},
      {"..", "download.bin"},
      {"folder/", "download.bin"},
      {"folder/..", "download.bin"},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(DownloadFileName(c.suggested), c.name);
  }
}

// The number goes before the last dot, so "archive.tar.gz" splits into "archive.tar" and ".gz". A
// dot in first place does not start an extension, which is why ".hidden" gets its number at the
// end.
TEST(DownloadDestination, NumberedNamesGoBeforeTheExtension) {
  EXPECT_EQ(NumberedFileName("a.bin", 1), "a (1).bin");
  EXPECT_EQ(NumberedFileName("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(NumberedFileName("README", 3), "README (3)");
  EXPECT_EQ(NumberedFileName(".hidden", 1), ".hidden (1)");
}

TEST(DownloadDestination, ReservesAFreshFileAndNeverOverwrites) {
  TempFolder dir;
  WriteFile(dir.Path() + "/a.bin", "old");
  WriteFile(dir.Path() + "/a (1).bin", "older");

  auto first = ReserveDownloadFile(dir.Path(), "a.bin");
  ASSERT_TRUE(first) << first.ErrorText();
  // "a.bin" and "a (1).bin" are taken, so 2 is the first free number. The file created here then
  // occupies that name itself and pushes the next reservation to 3.
  EXPECT_EQ(*first, dir.Path() + "/a (2).bin");
  EXPECT_TRUE(IsEmptyRegularFile(*first));
  auto second = ReserveDownloadFile(dir.Path(), "x/a.bin");
  ASSERT_TRUE(second) << second.ErrorText();
  EXPECT_EQ(*second, dir.Path() + "/a (3).bin");
  EXPECT_EQ(ReadFile(dir.Path() + "/a.bin"), "old");
  EXPECT_EQ(ReadFile(dir.Path() + "/a (1).bin"), "older");
}

TEST(DownloadDestination, NeverFollowsASymbolicLink) {
  TempFolder dir;
  TempFolder elsewhere;
  const std::string target = elsewhere.Path() + "/target";
  WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (dir.Path() + "/clip.mp4").c_str()), 0);
  // The second link points to nothing. A check that follows links would call its name free, and
  // creating the file could then make "missing" in the other folder.
  ASSERT_EQ(
      ::symlink((elsewhere.Path() + "/missing").c_str(), (dir.Path() + "/clip (1).mp4").c_str()),
      0);

  auto path = ReserveDownloadFile(dir.Path(), "clip.mp4");
  ASSERT_TRUE(path) << path.ErrorText();
  EXPECT_EQ(*path, dir.Path() + "/clip (2).mp4");
  EXPECT_EQ(ReadFile(target), "keep");
  struct stat info {};
  EXPECT_NE(::lstat((elsewhere.Path() + "/missing").c_str(), &info), 0)
      << "a dangling link was followed";
}

TEST(DownloadDestination, CreatesAMissingFolder) {
  TempFolder dir;
  // Two levels are absent, so the parent has to be created as well.
  const std::string folder = dir.Path() + "/home/Downloads";
  auto path = ReserveDownloadFile(folder, "");
  ASSERT_TRUE(path) << path.ErrorText();
  EXPECT_EQ(*path, folder + "/download.bin");
  EXPECT_TRUE(IsEmptyRegularFile(*path));
}

TEST(DownloadDestination, FailsWhenTheFolderCannotHoldFiles) {
  TempFolder dir;
  WriteFile(dir.Path() + "/plain", "x");
  // A regular file stands where the folder should be, so nothing can be created beneath it.
  EXPECT_FALSE(ReserveDownloadFile(dir.Path() + "/plain", "a.bin"));
  EXPECT_FALSE(ReserveDownloadFile("", "a.bin"));
}

TEST(DownloadDestination, ReleaseRemovesOnlyAnEmptyReservation) {
  TempFolder dir;
  auto reserved = ReserveDownloadFile(dir.Path(), "a.bin");
  ASSERT_TRUE(reserved);
  ReleaseDownloadFile(*reserved);
  EXPECT_FALSE(IsEmptyRegularFile(*reserved));
  // Four bytes of content mark this file as more than a reservation, so releasing it must leave it
  // alone.
  WriteFile(dir.Path() + "/b.bin", "data");
  ReleaseDownloadFile(dir.Path() + "/b.bin");
  EXPECT_EQ(ReadFile(dir.Path() + "/b.bin"), "data");
}

}  // namespace
}  // namespace ondrik::webview
