// The Downloads folder and reveal against a temporary HOME, with fake
// `gdbus` and `xdg-open` programs first in PATH that record their argument
// lists, so each case shows exactly what the file manager was asked to do.
#include "commands/downloads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ondrik/webview/desktop_open.h"

#include "ondrik/test_support/scoped_env.h"

namespace ondrik::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the whole content as bytes. A file that can't be opened gives an empty text, the same as
// an empty file, so a failed read shows up later as a record that doesn't match.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes the parent folders first, because an output stream doesn't create them. The stream is a
// temporary that is flushed and closed at the end of the statement, so a program written here is
// complete on disk before anything tries to run it.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable (or unsets it for nullopt) for one test.
using ScopedEnv = ::ondrik::test_support::ScopedEnv;

// One record per started program: its name, then one argument per line.
constexpr const char* kFakeProgram =
    "#!/bin/sh\n"
    "n=$(basename \"$0\")\n"
    "{ echo \"$n\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$REVEAL_RECORDS/$n.$$.tmp\"\n"
    "mv \"$REVEAL_RECORDS/$n.$$.tmp\" \"$REVEAL_RECORDS/$n.$$\"\n"
    "if [ \"$n\" = gdbus ]; then exit \"${FAKE_GDBUS_EXIT:-0}\"; fi\n"
    "exit 0\n";

// Gives each test its own folder tree and environment. The code under test finds the fakes through
// PATH, the fakes write into records_ through REVEAL_RECORDS, and the tests read those records
// back with Records or SettledRecords.
class RevealTest : public ::testing::Test {
 protected:
  // The clock value in the folder name keeps runs apart. The folders and fake programs are made
  // before the environment points at them.
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("shell_reveal_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    home_ = work_ / "home";
    downloads_ = home_ / "Downloads";
    records_ = work_ / "records";
    bin_ = work_ / "bin";
    fs::create_directories(downloads_);
    fs::create_directories(records_);
    // Both names get the same script, which tells them apart by the name it was started under.
    for (const char* name : {"gdbus", "xdg-open"}) {
      WriteText(bin_ / name, kFakeProgram);
      // A file written through a stream has no execute permission, and without it the PATH search
      // couldn't start the fake.
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
    // USERPROFILE is looked at before HOME, so a value left over from the machine could send the
    // tests to a real Downloads folder.
    env_.emplace_back(std::make_unique<ScopedEnv>("USERPROFILE", std::nullopt));
    env_.emplace_back(std::make_unique<ScopedEnv>("REVEAL_RECORDS", records_.string()));
    // Unset means the fake gdbus exits with 0, the script's default. A test that needs a failing
    // call sets the variable itself.
    env_.emplace_back(std::make_unique<ScopedEnv>("FAKE_GDBUS_EXIT", std::nullopt));
    const char* path = std::getenv("PATH");
    // The fakes' folder goes first so that they win over installed programs. The old PATH stays
    // behind it because the script itself needs basename and mv.
    env_.emplace_back(
        std::make_unique<ScopedEnv>("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")));
  }

  // Puts the environment back before the folders it names are deleted. The error_code form of
  // remove_all keeps a failed cleanup from throwing out of the teardown.
  void TearDown() override {
    env_.clear();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Waits until `count` programs have recorded, then returns their records
  // (name and arguments), in no particular order beyond sorting.
  std::vector<std::vector<std::string>> Records(size_t count) {
    // The limit only matters on failure: after 10 s the records found so far are returned, and the
    // caller's comparison reports what is absent.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::vector<std::string>> out;
    for (;;) {
      out.clear();
      for (const auto& entry : fs::directory_iterator(records_)) {
        // The script writes to a name ending in .tmp and then renames it, so a file with any other
        // ending is complete. For example gdbus.12.tmp is skipped and gdbus.12 is read.
        if (entry.path().extension() == ".tmp") continue;
        std::istringstream lines(ReadText(entry.path()));
        std::vector<std::string> record;
        // An empty argument was echoed as a blank line and comes back as an empty string, while
        // the newline at the end of the record adds no extra element.
        for (std::string line; std::getline(lines, line);) record.push_back(line);
        out.push_back(record);
      }
      // More records than asked for also end the wait and are returned in full, so an unexpected
      // extra program makes the comparison fail.
      if (out.size() >= count || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    // Directory order is unspecified and the file names hold process ids. Sorting by content puts
    // a gdbus record before an xdg-open one, the order in which the expected lists are written.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Records after a short quiet time: nothing further may arrive.
  std::vector<std::vector<std::string>> SettledRecords(size_t count) {
    // The first call waits for the expected programs, the pause gives a surplus one time to
    // appear, and the second call reads the folder afresh. With a count of 0 the first call
    // returns at once and the pause does all the work.
    auto out = Records(count);
    std::this_thread::sleep_for(300ms);
    return Records(count);
  }

  // The full record expected from one gdbus call. The address sits in single quotes inside a
  // bracketed list, so a bare quote in a file name would end the text early; that is why addresses
  // carry it as %27. The last argument is empty and is recorded as a blank line.
  static std::vector<std::string> ShowItems(const std::string& uri) {
    return {"gdbus",
            "call",
            "--session",
            "--dest",
            "org.freedesktop.FileManager1",
            "--object-path",
            "/org/freedesktop/FileManager1",
            "--method",
            "org.freedesktop.FileManager1.ShowItems",
            "['" + uri + "']",
            ""};
  }

  // The other four folders lie below work_, so deleting that one clears everything a test made.
  fs::path work_, home_, downloads_, records_, bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(RevealTest, PartEdgeCasesAnswerTheShownPathAndAskTheFileManagerForIt) {
  WriteText(downloads_ / "a.mp4", "a");
  WriteText(downloads_ / "b.mp4", "b");
  // Has the same name as a file in Downloads, so the answer shows which of the two was picked.
  WriteText(work_ / "media" / "a.mp4", "elsewhere");
  WriteText(downloads_ / "a b c.mp4", "spaces");
  fs::create_directories(downloads_ / "clips");
  const std::string d = downloads_.string();
  const std::string elsewhere = (work_ / "media" / "a.mp4").string();
  const std::string file_uri = "file://" + d + "/";
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> filename;
    std::string answer;
    std::vector<std::string> call;  // the one program started
  };
  // A path that counts as relative to Downloads adds nothing but the choice of folder:
  // downloads/clips/a.mp4 with b.mp4 gives Downloads/b.mp4. An existing file outside wins over the
  // filename, while a folder as path opens Downloads. Filenames are trimmed, including the wide
  // space U+3000, and lose their separators, so a.m/p4 becomes a.mp4. A name that is empty or not
  // found falls back to opening the folder with xdg-open.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, d, {"xdg-open", d}},
      {std::nullopt, "a.mp4", d + "/a.mp4", ShowItems(file_uri + "a.mp4")},
      {"Downloads", "b.mp4", d + "/b.mp4", ShowItems(file_uri + "b.mp4")},
      {"DOWNLOADS", "b.mp4", d + "/b.mp4", ShowItems(file_uri + "b.mp4")},
      {"downloads/clips/a.mp4", "b.mp4", d + "/b.mp4", ShowItems(file_uri + "b.mp4")},
      {"C:/Users/Downloads", "b.mp4", d + "/b.mp4", ShowItems(file_uri + "b.mp4")},
      {" downloads/x ", "a.mp4", d + "/a.mp4", ShowItems(file_uri + "a.mp4")},
      {elsewhere, "b.mp4", elsewhere, ShowItems("file://" + elsewhere)},
      {(downloads_ / "clips").string(), "a.mp4", d, {"xdg-open", d}},
      {std::nullopt, "..\\..\\x.exe", d, {"xdg-open", d}},
      {"Downloads", "", d, {"xdg-open", d}},
      {std::nullopt, "  a.mp4\t ", d + "/a.mp4", ShowItems(file_uri + "a.mp4")},
      {std::nullopt, "\u3000a.mp4\u3000", d + "/a.mp4", ShowItems(file_uri + "a.mp4")},
      {std::nullopt, "a.m/p4", d + "/a.mp4", ShowItems(file_uri + "a.mp4")},
      {std::nullopt, "a b c.mp4", d + "/a b c.mp4", ShowItems(file_uri + "a%20b%20c.mp4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path.value_or("(absent)") + ", filename " +
                 c.filename.value_or("(absent)"));
    // Clears the previous case's records, otherwise SettledRecords(1) would be satisfied by them
    // and the comparison would see two programs.
    for (const auto& entry : fs::directory_iterator(records_)) fs::remove(entry.path());
    auto shown = resolve_download_target(c.path, c.filename);
    ASSERT_TRUE(shown) << shown.ErrorText();
    EXPECT_EQ(*shown, c.answer);
    EXPECT_EQ(SettledRecords(1), (std::vector<std::vector<std::string>>{c.call}));
  }
}

// The third argument replaces the step that starts the file manager with one that just succeeds,
// so these calls check the resolved path without running a program.
TEST_F(RevealTest, SeparatorsInTheFilenameAreRemovedNotFollowed) {
  // Dropping both backslashes from the requested name leaves four dots followed by x.exe. With
  // that file present the name resolves to it, whereas in the table of cases above the same
  // request finds nothing and opens the folder.
  WriteText(downloads_ / "....x.exe", "x");
  WriteText(downloads_ / "ab", "x");
  auto dotted = resolve_download_target(std::nullopt, "..\\..\\x.exe",
                                        [](const std::string&) { return webview::OkStatus(); });
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, (downloads_ / "....x.exe").string());
  auto joined = resolve_download_target(std::nullopt, "a/b",
                                        [](const std::string&) { return webview::OkStatus(); });
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (downloads_ / "ab").string());
}

// The quote must reach gdbus as %27, since the address is placed between single quotes in the
// argument.
TEST_F(RevealTest, QuoteInAFileNameIsEscapedInTheAddress) {
  WriteText(downloads_ / "it's.mp4", "q");
  auto shown = resolve_download_target(std::nullopt, "it's.mp4");
  ASSERT_TRUE(shown) << shown.ErrorText();
  EXPECT_EQ(SettledRecords(1), (std::vector<std::vector<std::string>>{
                                   ShowItems("file://" + downloads_.string() + "/it%27s.mp4")}));
}

// The answer is still the file's path, although what gets opened in the end is its folder. Two
// records are expected: the gdbus call that failed and the xdg-open that followed it.
TEST_F(RevealTest, FailingFileManagerCallOpensTheFilesFolderAndNeverTheFile) {
  // This local value is undone at the end of the test body, before TearDown restores the fixture's
  // own settings.
  ScopedEnv failing("FAKE_GDBUS_EXIT", "1");
  WriteText(downloads_ / "a.mp4", "a");
  auto shown = resolve_download_target(std::nullopt, "a.mp4");
  ASSERT_TRUE(shown) << shown.ErrorText();
  EXPECT_EQ(*shown, (downloads_ / "a.mp4").string());
  EXPECT_EQ(SettledRecords(2), (std::vector<std::vector<std::string>>{
                                   ShowItems("file://" + downloads_.string() + "/a.mp4"),
                                   {"xdg-open", downloads_.string()}}));
}

TEST_F(RevealTest, MissingFileManagerProgramIsTheSpawnError) {
  WriteText(downloads_ / "a.mp4", "a");
  fs::remove(bin_ / "gdbus");
  // PATH shrinks to the fakes' folder, from which gdbus was just removed, so an installed gdbus
  // can't be found either. The fake xdg-open is still there, yet the result is an error: the
  // folder fallback is for a call that ran and failed, not for one that could not start.
  ScopedEnv path("PATH", bin_.string());
  auto shown = resolve_download_target(std::nullopt, "a.mp4");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.ErrorText(), "explorer_spawn_failed: No such file or directory");
}

// Each block overrides the variables for its own scope, so the next one starts again from the
// fixture's state, with HOME set and USERPROFILE unset.
TEST_F(RevealTest, DownloadsFolderComesFromUserProfileThenHome) {
  const fs::path profile = work_ / "profile";
  fs::create_directories(profile / "Downloads");
  {
    ScopedEnv user("USERPROFILE", profile.string());
    EXPECT_EQ(default_downloads_dir(), (profile / "Downloads").string());
  }
  {
    // A profile without Downloads falls through to HOME.
    ScopedEnv user("USERPROFILE", (work_ / "nowhere").string());
    EXPECT_EQ(default_downloads_dir(), downloads_.string());
  }
  {
    ScopedEnv user("USERPROFILE", (work_ / "nowhere").string());
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_downloads_dir(), std::nullopt);
    // With neither variable giving a folder, the request ends in an error instead of a guessed
    // path.
    auto shown = resolve_download_target(std::nullopt, std::nullopt);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.ErrorText(), "downloads_dir_unavailable");
  }
  {
    // A home folder whose name is not UTF-8 counts as unset.
    const std::string bad = (work_ / "h\xff").string();
    // The folder really exists, so the refusal can only come from its name: the byte 0xff occurs
    // nowhere in valid UTF-8.
    fs::create_directories(fs::path(bad) / "Downloads");
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(default_downloads_dir(), std::nullopt);
  }
  // Covers the whole test: neither the lookups nor the failed request started a program.
  EXPECT_TRUE(SettledRecords(0).empty());
}

TEST_F(RevealTest, DownloadsRelativePaths) {
  // The match ignores case and takes both kinds of slash, but the prefix must end at a separator
  // or at the end of the text, so downloadsX fails. A user name between users and downloads also
  // makes the path an ordinary absolute one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"downloads", true},
      {"Downloads\\clips", true},
      {"DOWNLOADS/a.mp4", true},
      {"c:\\users\\downloads", true},
      {"C:/Users/Downloads/x", true},
      {"/", false},  // "\\" is a path of its own (a folder, so Downloads opens)
      {"downloadsX", false},
      {"c:\\users\\me\\downloads", false},
      {"/home/me/Downloads", false},
      {"D:\\media\\a.mp4", false},
  };
  for (const auto& [path, relative] : cases) EXPECT_EQ(IsDownloadsRelative(path), relative) << path;
}

// Runs the commands by name, as the dispatcher would find them, and checks that results come back
// as JSON strings.
TEST_F(RevealTest, CommandsAnswerThroughTheTable) {
  CommandTable table = ShellCommandTable();
  InstallDownloadCommands(table);
  auto dir = table.Find("downloads_dir")->body(CommandArgs{});
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, nlohmann::json(downloads_.string()));
  // Argument names and values are paired by position. A JSON null counts as an absent argument, so
  // the answer is the Downloads folder itself.
  auto shown =
      table.Find("reveal_download")->body(CommandArgs{{"path", "filename"}, {nullptr, nullptr}});
  ASSERT_TRUE(shown) << shown.ErrorText();
  EXPECT_EQ(*shown, nlohmann::json(downloads_.string()));
  // Changed after the commands were installed: the folder is looked up on each call and not
  // remembered from the first answer.
  ScopedEnv home("HOME", (work_ / "nowhere").string());
  auto missing = table.Find("downloads_dir")->body(CommandArgs{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.ErrorText(), "downloads_dir_unavailable");
}

// Slashes stay as they are, while a quote, a space, a backslash and a percent sign become %27,
// %20, %5C and %25. A path that is not absolute has no file address and gives an empty text.
TEST(DesktopOpen, FileAddressesEscapeWhatAQuotedTextCannotHold) {
  EXPECT_EQ(webview::FileUriForFileManager("/tmp/it's here.txt"), "file:///tmp/it%27s%20here.txt");
  EXPECT_EQ(webview::FileUriForFileManager("/tmp/a\\b%.txt"), "file:///tmp/a%5Cb%25.txt");
  EXPECT_EQ(webview::FileUriForFileManager("relative"), "");
}

}  // namespace
}  // namespace ondrik::shell
