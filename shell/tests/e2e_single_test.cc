// Single instance end to end: the probe program runs under its own Xvfb with
// XDG folders of the test's own; a second launch with a deep link exits 0 at
// once and its arguments reach the running probe's page as
// "quarn:deep-link" (forwarded by the frame to /probe-events), with still one
// window; xdg-open of a sorvi link reaches it through the desktop entry the
// shell registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
using ondrik::shell::e2e::ProbeAsanOptions;
using ondrik::shell::e2e::ProbeFramePort;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::ResultsServer;
using ondrik::shell::e2e::RunAndCapture;
using ondrik::shell::e2e::StartWithStderrFile;
using ondrik::shell::e2e::TempXdgFolders;
using ondrik::shell::e2e::Xvfb;

constexpr auto kResultsWait = std::chrono::seconds(60);
constexpr auto kEventWait = std::chrono::seconds(20);

#if defined(__SANITIZE_ADDRESS__)
constexpr long kHandOverLimitMs = 10000;  // start-up under the sanitizer
#else
constexpr long kHandOverLimitMs = 2000;
#endif

// Yields JSON null for a missing body, text that does not parse (the false argument turns the
// exception into a discarded value), a non-object or another event. A missing "payload" also gives
// null, because operator[] inserts it. {"event":"quarn:deep-link","payload":["p","u"]} gives
// ["p","u"].
nlohmann::json DeepLinkPayload(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  nlohmann::json event = nlohmann::json::parse(*body, nullptr, false);
  if (!event.is_object() || event.value("event", "") != "quarn:deep-link") return nullptr;
  return event["payload"];
}

TEST(E2eSingle, SecondLaunchAndXdgOpenReachTheRunningShell) {
  ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
  TempXdgFolders xdg;
  const fs::path home = xdg.Root() / "home";
  fs::create_directories(home);

  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
  // The frame's server listens before the probe starts, so the page finds it on its first load.
  ResultsServer server;
  ASSERT_TRUE(server.Start(ReadFile(SHELL_PROBE_FRAME_HTML)))
      << "127.0.0.1:" << ProbeFramePort() << " is taken";

  std::map<std::string, std::string> values = xdg.Variables();
  // insert keeps keys that are already present; the three XDG names and these four do not overlap,
  // so all seven take effect.
  values.insert({{"DISPLAY", xvfb.Display()},
                 {"ASAN_OPTIONS", ProbeAsanOptions()},
                 {"HOME", home.string()},
                 {"NO_AT_BRIDGE", "1"}});
  // No desktop variables: xdg-open takes its generic path.
  const auto env = ondrik::shell::e2e::EnvironmentWith(
      values, {"WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
               "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"});
  const fs::path stderr_file = xdg.Root() / "probe.stderr";
  auto probe = StartWithStderrFile(SHELL_PROBE_PROGRAM, env, stderr_file);
  ASSERT_TRUE(probe.ok()) << "cannot start the probe: " << probe.error;
  // The report shows that the page and its frame are running, so the second launch meets a shell
  // that can pass the link on.
  ASSERT_TRUE(server.Wait(kResultsWait).has_value()) << "no report from the probe frame; stderr:\n"
                                                     << ReadFile(stderr_file);

  // RunAndCapture leaves the code untouched when the spawn fails, so -1 makes the check below fail
  // in that case too.
  int code = -1;
  const auto start = std::chrono::steady_clock::now();
  // The second launch gets the same environment, and with it the same runtime folder and display;
  // with folders of its own it would not meet the running shell.
  RunAndCapture({SHELL_PROBE_PROGRAM, "sorvi://open?id=1"}, env, &code);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, kHandOverLimitMs);
  // The payload is the second launch's whole argument list, program path first, so a page that
  // received just the link would not match.
  EXPECT_EQ(DeepLinkPayload(server.WaitEvent("sorvi://open?id=1", kEventWait)),
            nlohmann::json({SHELL_PROBE_PROGRAM, "sorvi://open?id=1"}))
      << ReadFile(stderr_file);

  int found_code = -1;
  const std::string ids =
      RunAndCapture({SHELL_X_CLOSE_WINDOW, "--find", "Ondrik"}, env, &found_code);
  EXPECT_EQ(found_code, 0);
  // The finder's output is counted by line: a second launch that opened its own window would give
  // 2.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 1) << ids;

  // Root()/data is what Variables() hands out as XDG_DATA_HOME, so the entry is looked for there
  // and not among the user's own.
  const fs::path entry = xdg.Root() / "data" / "applications" / "com.example.desktop.desktop";
  EXPECT_NE(ReadFile(entry).find("MimeType=x-scheme-handler/sorvi;x-scheme-handler/quarn;"),
            std::string::npos)
      << ReadFile(entry);
  // ADD_FAILURE marks the test failed but lets it go on, so the probe is still closed properly at
  // the end.
  if (ondrik::platform::FindExecutableOnPath("xdg-open").empty()) {
    ADD_FAILURE() << "xdg-open is not installed";
  } else {
    // xdg-mime default runs detached at start-up: give it a moment.
    std::string handler;
    // At most 100 queries with 100 ms between them, so about 10 s plus the queries' own time. The
    // inner check skips the pause once the handler is known.
    for (int i = 0; i < 100 && handler.find("com.example.desktop.desktop") == std::string::npos;
         ++i) {
      handler = RunAndCapture({"xdg-mime", "query", "default", "x-scheme-handler/sorvi"}, env);
      if (handler.find("com.example.desktop.desktop") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    EXPECT_EQ(handler, "com.example.desktop.desktop\n");
    int open_code = -1;
    // The id differs from the first link's because the server keeps old events: waiting for id=1
    // again would return the earlier one at once.
    RunAndCapture({"xdg-open", "sorvi://open?id=2"}, env, &open_code);
    EXPECT_EQ(open_code, 0);
    nlohmann::json payload = DeepLinkPayload(server.WaitEvent("sorvi://open?id=2", kEventWait));
    // This must stop the test: front() and back() below need a non-empty array, and a timed-out
    // wait gives null.
    ASSERT_TRUE(payload.is_array()) << ReadFile(stderr_file);
    EXPECT_EQ(payload.back(), "sorvi://open?id=2");
    // This launch goes through the desktop entry, which may spell the program's path differently,
    // so both sides are resolved before they are compared.
    EXPECT_EQ(fs::canonical(payload.front().get<std::string>()),
              fs::canonical(SHELL_PROBE_PROGRAM));
  }

  int close_code = -1;
  RunAndCapture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, env, &close_code);
  EXPECT_EQ(close_code, 0);
  // The closer's exit says nothing about the probe's, so the probe gets up to 20 s of its own to
  // end.
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_EQ(status->ShellCode(), 0);
}

}  // namespace
