// The probe program's page moves to the shell HTTP server on
// 127.0.0.1:18599, which then answers as a user would try it with curl: the
// page, and the reveal route for the shell's own origin only (a fake gdbus
// first in the probe's PATH records what the file manager was asked).
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using ondrik::shell::e2e::ProbeRun;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::ShellHttpAddress;
using ondrik::shell::e2e::ShellHttpPort;

// An upper bound, not a pause: WaitLines returns as soon as the report is in.
constexpr auto kResultsWait = std::chrono::seconds(60);

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(E2eHttp, ProbePageMovesToTheShellServerWhichServesItAndTheRevealRoute) {
  ProbeRun run;
  const fs::path bin = run.Work() / "bin";
  const fs::path record = run.Work() / "gdbus.args";
  fs::create_directories(bin);
  // The fake appends with >>, one argument per line, so several calls would all show up in the
  // record. The temporary stream closes at the end of the statement, so the script is complete
  // before it is made executable and run.
  std::ofstream(bin / "gdbus") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \""
                               << record.string() << "\"\nexit 0\n";
  fs::permissions(bin / "gdbus", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Start lets these extra values replace inherited ones. The bin folder stands first in PATH, so
  // the fake is found before an installed gdbus, while the rest stays reachable for other
  // programs.
  ASSERT_TRUE(run.Start(SHELL_PROBE_PROGRAM, ReadFile(SHELL_PROBE_FRAME_HTML),
                        {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}))
      << run.Failure();
  auto lines = run.WaitLines(kResultsWait);
  ASSERT_TRUE(lines.has_value()) << "no report from the probe frame; stderr:\n" << run.Stderr();
  EXPECT_TRUE(HasLine(*lines, "location -> " + ShellHttpAddress()))
      << ::testing::PrintToString(*lines);
  EXPECT_TRUE(HasLine(*lines, "inner size -> 1180x780")) << ::testing::PrintToString(*lines);
  EXPECT_NE(run.Stderr().find("[shell-http] " + ShellHttpAddress() + " \u2190 "), std::string::npos)
      << run.Stderr();

  httplib::Client client("127.0.0.1", ShellHttpPort());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<title>Ondrik probe</title>"), std::string::npos);

  // The file goes under HOME's Downloads, not the separate XDG_DOWNLOAD_DIR folder, so the path in
  // the reply also shows which of the two the route searches.
  std::ofstream(run.Home() / "Downloads" / "a.mp4") << "video";
  const std::string shown = (run.Home() / "Downloads" / "a.mp4").string();
  // The foreign request goes first and names the same existing file, so the origin is what
  // differs, and a file manager call it caused would be counted by the checks at the end.
  auto foreign =
      client.Get("/__sorvi/reveal-download?filename=a.mp4", {{"Origin", "https://example.com"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto revealed = client.Get("/__sorvi/reveal-download?filename=a.mp4");
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->status, 200);
  // dump() quotes and escapes the path as JSON, so the comparison holds whatever characters the
  // temporary folder's name has.
  EXPECT_EQ(revealed->body, "{\"ok\":true,\"path\":" + nlohmann::json(shown).dump() + "}");
  EXPECT_FALSE(revealed->has_header("Access-Control-Allow-Origin"));

  // Only the admitted request reached the file manager.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reply may arrive before the fake has written its arguments, so the record is polled.
  // ReadFile gives "" while the record does not exist, and after 10 s the checks below report what
  // is there.
  while (ReadFile(record).find("ShowItems") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string args = ReadFile(record);
  EXPECT_NE(args.find("['file://" + shown + "']\n"), std::string::npos) << args;
  // First and last position agree when the word occurs once; a second call would move the last
  // one. They also agree when it is absent, so the check before this one is what proves that a
  // call was made.
  EXPECT_EQ(args.find("ShowItems"), args.rfind("ShowItems")) << args;

  auto status = run.CloseAndWait(SHELL_X_CLOSE_WINDOW, "Ondrik");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

}  // namespace
