#include "ondrik/webview/download_destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ondrik::webview {
namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "download_dest_XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? made : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool is_empty_regular_file(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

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
    EXPECT_EQ(download_file_name(c.suggested), c.name);
  }
}

TEST(DownloadDestination, NumberedNamesGoBeforeTheExtension) {
  EXPECT_EQ(numbered_file_name("a.bin", 1), "a (1).bin");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
  EXPECT_EQ(numbered_file_name(".hidden", 1), ".hidden (1)");
}

TEST(DownloadDestination, ReservesAFreshFileAndNeverOverwrites) {
  TempFolder dir;
  write_file(dir.path() + "/a.bin", "old");
  write_file(dir.path() + "/a (1).bin", "older");

  auto first = reserve_download_file(dir.path(), "a.bin");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir.path() + "/a (2).bin");
  EXPECT_TRUE(is_empty_regular_file(*first));
  auto second = reserve_download_file(dir.path(), "x/a.bin");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, dir.path() + "/a (3).bin");
  EXPECT_EQ(read_file(dir.path() + "/a.bin"), "old");
  EXPECT_EQ(read_file(dir.path() + "/a (1).bin"), "older");
}

TEST(DownloadDestination, NeverFollowsASymbolicLink) {
  TempFolder dir;
  TempFolder elsewhere;
  const std::string target = elsewhere.path() + "/target";
  write_file(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/clip.mp4").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere.path() + "/missing").c_str(), (dir.path() + "/clip (1).mp4").c_str()), 0);

  auto path = reserve_download_file(dir.path(), "clip.mp4");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() + "/clip (2).mp4");
  EXPECT_EQ(read_file(target), "keep");
  struct stat info {};
  EXPECT_NE(::lstat((elsewhere.path() + "/missing").c_str(), &info), 0) << "a dangling link was followed";
}

TEST(DownloadDestination, CreatesAMissingFolder) {
  TempFolder dir;
  const std::string folder = dir.path() + "/home/Downloads";
  auto path = reserve_download_file(folder, "");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, folder + "/download.bin");
  EXPECT_TRUE(is_empty_regular_file(*path));
}

TEST(DownloadDestination, FailsWhenTheFolderCannotHoldFiles) {
  TempFolder dir;
  write_file(dir.path() + "/plain", "x");
  EXPECT_FALSE(reserve_download_file(dir.path() + "/plain", "a.bin"));
  EXPECT_FALSE(reserve_download_file("", "a.bin"));
}

TEST(DownloadDestination, ReleaseRemovesOnlyAnEmptyReservation) {
  TempFolder dir;
  auto reserved = reserve_download_file(dir.path(), "a.bin");
  ASSERT_TRUE(reserved);
  release_download_file(*reserved);
  EXPECT_FALSE(is_empty_regular_file(*reserved));
  write_file(dir.path() + "/b.bin", "data");
  release_download_file(dir.path() + "/b.bin");
  EXPECT_EQ(read_file(dir.path() + "/b.bin"), "data");
}

}  // namespace
}  // namespace ondrik::webview
