/*
 * Job folders are created on disk under temporary roots and their paths compared with the pattern
 * root/order/job/ticks. SafeOrderFolderName turns an order id into a folder name, and CreateJobDir
 * uses such a name between the root and the job id. The last path part comes from the clock, so
 * the tests compare the parent path and check the ticks by range or by difference. A failed call
 * returns an empty string and puts its reason into the error argument, which may be null.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/job_workspace.h"
#include "test_support.h"

namespace urt {
namespace {

namespace fs = std::filesystem;
using trellan_test::TempDir;
using trellan_test::WriteFile;

// Nine forbidden characters give nine underscores, so replacing keeps the length. "." and ".." are
// replaced because as path parts they would mean the current and the parent folder, while "..." is
// an ordinary name and stays. The row with the zero byte passes its length, 3, because the literal
// alone would end after "a".
TEST(SafeOrderFolderNameTest, Table) {
  const struct {
    std::string order_id;
    std::string folder;
  } cases[] = {
      {"A/1", "A_1"},     {"/\\:*?\"<>|", "_________"},
      {"", "order"},      {"..", "__"},
      {".", "_"},         {"...", "..."},
      {"a b.c", "a b.c"}, {std::string("a\0b", 3), "a_b"},
      {"ünï", "ünï"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeOrderFolderName(c.order_id), c.folder) << c.order_id;
}

TEST(JobWorkspaceTest, CreatesOrderJobAndTicksFolders) {
  TempDir tmp;
  const JobWorkspace workspace(tmp.str());
  const int64_t before = SystemTicks100ns();
  std::string error;
  const std::string dir = workspace.CreateJobDir("", "A/1", 42, &error);
  const int64_t after = SystemTicks100ns();
  ASSERT_FALSE(dir.empty()) << error;
  const fs::path path(dir);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(path.parent_path(), tmp.path() / "A_1" / "42");
  // The lower bound is exact, but the upper one leaves 1000 ticks, or 100 microseconds, past the
  // second clock reading.
  const int64_t ticks = std::stoll(path.filename().string());
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after + 1000);
  // 100 ns units since 1970: a time after 2020 has at least 17 digits.
  EXPECT_GT(ticks, 15778368000000000LL);
}

TEST(JobWorkspaceTest, NamesOfOddOrdersAndJobs) {
  TempDir tmp;
  const JobWorkspace workspace(tmp.str());
  const struct {
    std::string order_id;
    int64_t job_id;
    fs::path parent;
  } cases[] = {
      {"o", -7, tmp.path() / "o" / "-7"},
      {"/\\:*?\"<>|", 0, tmp.path() / "_________" / "0"},
      {"..", 1, tmp.path() / "__" / "1"},
      {"", 2, tmp.path() / "order" / "2"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::string dir = workspace.CreateJobDir("", c.order_id, c.job_id, &error);
    ASSERT_FALSE(dir.empty()) << error;
    EXPECT_EQ(fs::path(dir).parent_path(), c.parent) << c.order_id;
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

// The three calls have the same arguments and may follow each other within one tick, yet must not
// share a folder. Two failed calls would both return an empty string and so compare equal; the
// count then confirms that three folders exist on disk.
TEST(JobWorkspaceTest, QuickCallsGetDistinctFolders) {
  TempDir tmp;
  const JobWorkspace workspace(tmp.str());
  std::string first = workspace.CreateJobDir("", "o", 1, nullptr);
  std::string second = workspace.CreateJobDir("", "o", 1, nullptr);
  std::string third = workspace.CreateJobDir("", "o", 1, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(first, third);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path() / "o" / "1"))
    count += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(count, 3);
}

// Both roots are usable here, so the result shows which one wins. The configured root must not
// even be created when the request brings its own.
TEST(JobWorkspaceTest, RequestRootIsPreferred) {
  TempDir tmp;
  const JobWorkspace workspace((tmp.path() / "configured").string());
  const std::string dir = workspace.CreateJobDir((tmp.path() / "req").string(), "o", 1, nullptr);
  EXPECT_EQ(fs::path(dir).parent_path(), tmp.path() / "req" / "o" / "1");
  EXPECT_FALSE(fs::exists(tmp.path() / "configured"));
}

// A regular file in place of a parent folder makes creation fail without any change of
// permissions. In the last case the root itself is that file, and the null error argument must not
// disturb the failure path.
TEST(JobWorkspaceTest, Failures) {
  TempDir tmp;
  WriteFile(tmp.path() / "file", "x");
  std::string error;
  EXPECT_EQ(JobWorkspace("").CreateJobDir("", "o", 1, &error), "");
  EXPECT_EQ(error, "workspace root not configured");
  EXPECT_EQ(JobWorkspace("").CreateJobDir((tmp.path() / "file" / "ws").string(), "o", 1, &error),
            "");
  EXPECT_EQ(error, "create workspace failed: Not a directory");
  EXPECT_EQ(JobWorkspace((tmp.path() / "file").string()).CreateJobDir("", "o", 1, nullptr), "");
}

}  // namespace
}  // namespace urt
