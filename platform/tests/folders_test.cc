/*
 * Checks the folder lookups against a controlled environment, and the local calendar day against a
 * changed time zone. The fixture points HOME at a made-up path and XDG_CONFIG_HOME at a temporary
 * folder, then clears other folder variables so that the machine's own settings do not leak in.
 * Tests change single variables afterwards and read the result at once, so they rely on the
 * lookups following the current environment and not a cached answer.
 */
#include "ondrik/platform/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ondrik/platform/calendar.h"

#include "ondrik/test_support/scoped_env.h"

namespace ondrik::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
using ScopedEnvironment = ::ondrik::test_support::ScopedEnv;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart.
    root_ = fs::temp_directory_path() / ("ondrik_folders_test_" + std::to_string(getpid()));
    fs::create_directories(root_ / "config");
    env_.Set("HOME", "/home/tester");
    env_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
    for (const char* name :
         {"XDG_DOWNLOAD_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
      env_.Set(name, std::nullopt);
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  void WriteUserDirs(const std::string& text) {
    // The temporary stream truncates the file and closes it at the end of the statement, so each
    // case replaces the last and is written out before it is read.
    std::ofstream(root_ / "config" / "user-dirs.dirs") << text;
  }

  fs::path root_;
  ScopedEnvironment env_;
};

TEST_F(FoldersTest, DefaultsFollowTheHomeFolder) {
  EXPECT_EQ(HomeFolder(), "/home/tester");
  EXPECT_EQ(DownloadsFolder(), "/home/tester/Downloads");
  EXPECT_EQ(DataHome(), "/home/tester/.local/share");
  EXPECT_EQ(CacheHome(), "/home/tester/.cache");
  EXPECT_EQ(RuntimeFolder(), std::nullopt);
  EXPECT_EQ(TempFolder(), "/tmp");
  // Cleared late, because the fixture sets this variable for the user-dirs file.
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(ConfigHome(), "/home/tester/.config");
}

TEST_F(FoldersTest, ProfileVariablesAreTheEnvironmentsOwnWithoutFallback) {
  env_.Set("USERPROFILE", std::nullopt);
  ProfileVariables set = ProfileFolderVariables();
  EXPECT_EQ(set.user_profile, std::nullopt);
  EXPECT_EQ(set.home, "/home/tester");
  // Set but empty must come back as an empty string, distinct from the nullopt of an unset
  // variable.
  env_.Set("USERPROFILE", "");
  env_.Set("HOME", std::nullopt);
  ProfileVariables unset = ProfileFolderVariables();
  EXPECT_EQ(unset.user_profile, "");
  EXPECT_EQ(unset.home, std::nullopt);  // no user-database fallback here
  EXPECT_FALSE(HomeFolder().empty());   // unlike HomeFolder
}

TEST_F(FoldersTest, AbsoluteVariablesWinAndRelativeOnesAreIgnored) {
  env_.Set("XDG_DATA_HOME", "/data");
  env_.Set("XDG_CACHE_HOME", "relative/cache");
  env_.Set("XDG_RUNTIME_DIR", "/run/user/7");
  env_.Set("TMPDIR", "/scratch");
  EXPECT_EQ(DataHome(), "/data");
  EXPECT_EQ(CacheHome(), "/home/tester/.cache");
  EXPECT_EQ(RuntimeFolder(), "/run/user/7");
  EXPECT_EQ(TempFolder(), "/scratch");
}

TEST_F(FoldersTest, DownloadsFromTheVariableThenTheUserDirsFileThenHome) {
  struct Case {
    std::optional<std::string> variable;
    std::string user_dirs;
    std::string expected;
  };
  const Case cases[] = {
      {"/dl", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "/dl"},
      {"not/absolute", "", "/home/tester/Downloads"},
      {std::nullopt,
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       "/home/tester/Fetched"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/tester/Downloads"},  // disabled entry
      {std::nullopt, "XDG_DOWNLOAD_DIR=relative\n", "/home/tester/Downloads"},
      {std::nullopt, "", "/home/tester/Downloads"},
  };
  for (const Case& c : cases) {
    // A nullopt clears the variable, so an earlier case's value does not shadow the file.
    env_.Set("XDG_DOWNLOAD_DIR", c.variable);
    WriteUserDirs(c.user_dirs);
    EXPECT_EQ(DownloadsFolder(), c.expected) << c.user_dirs;
  }
}

TEST_F(FoldersTest, HomeFallsBackToTheUserDatabase) {
  env_.Set("HOME", std::nullopt);
  EXPECT_FALSE(HomeFolder().empty());
  // The actual folder depends on the account running the test, so just its absolute form is
  // checked.
  EXPECT_EQ(HomeFolder().front(), '/');
}

TEST(ProgramFolder, IsTheFolderOfThisTestProgram) {
  const std::optional<std::string> folder = ProgramFolder();
  ASSERT_TRUE(folder.has_value());
  // The name must match the built test binary; renaming that program breaks this check.
  EXPECT_TRUE(fs::exists(fs::path(*folder) / "ondrik_platform_folders_test"));
}

TEST(LocalCalendarDay, FollowsTheTimeZoneAsItChanges) {
  ScopedEnvironment env;
  constexpr int64_t kNewYear2026Utc = 1767225600;  // 2026-01-01 00:00:00 UTC
  env.Set("TZ", "UTC0");
  auto day = LocalCalendarDay(kNewYear2026Utc);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->year, 2026);
  EXPECT_EQ(day->month, 1);
  EXPECT_EQ(day->day, 1);
  env.Set("TZ", "WEST1");  // one hour behind UTC
  day = LocalCalendarDay(kNewYear2026Utc);
  ASSERT_TRUE(day.has_value());
  // POSIX offsets count westwards, so WEST1 puts local time at 23:00 on 31 December 2025 for the
  // same instant.
  EXPECT_EQ(day->year, 2025);
  EXPECT_EQ(day->month, 12);
  EXPECT_EQ(day->day, 31);
}

}  // namespace
}  // namespace ondrik::platform
