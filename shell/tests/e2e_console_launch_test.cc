// The console launcher end to end: the probe program under its own Xvfb with
// SORVI_VEXA_ROOT naming a console checkout and the fake worker standing in
// for "powershell" first in PATH (it records its arguments and folder and
// never listens). The frame's server takes 127.0.0.1:5199 four seconds
// after the launcher started, as a console coming up would: the page lists the wait report with
// 48 and then the started text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Returns null for a missing body, for text that is not JSON (parsing is told not to throw) and
// for any other event. Callers therefore need one check, whether the result is an object, to cover
// a timeout as well.
nlohmann::json ProgressPayload(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  nlohmann::json event = nlohmann::json::parse(*body, nullptr, false);
  if (!event.is_object() || event.value("event", "") != "console-sidecar:progress") return nullptr;
  return event["payload"];
}

TEST(E2eConsoleLaunch, LauncherStartsAndTheConsoleComesUp) {
  ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
  // Declared first and so destroyed last: the display, the probe and the server below go away
  // before the folders that hold their files.
  TempXdgFolders xdg;
  const fs::path home = xdg.Root() / "home";
  const fs::path root = xdg.Root() / "vexa";
  const fs::path bin = xdg.Root() / "bin";
  const fs::path record = xdg.Root() / "launcher.json";
  fs::create_directories(home);
  fs::create_directories(root / "quarn-desktop" / "scripts");
  fs::create_directories(root / "lantorhold");
  // The script only has to exist at this path. The "powershell" that receives it is the fake, so
  // its content does not matter.
  std::ofstream(root / "quarn-desktop" / "scripts" / "start-lab.ps1") << "# start-lab\n";
  fs::create_directories(bin);
  fs::copy_file(SHELL_FAKE_WORKER, bin / "powershell");
  // Sets the owner's execute right explicitly, since the copy must be startable as a program under
  // its new name.
  fs::permissions(bin / "powershell", fs::perms::owner_all, fs::perm_options::replace);

  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> values = xdg.Variables();
  // insert keeps entries that are already in the map, so a variable set by xdg would win over one
  // listed here. The bin folder leads PATH so that the fake is found before a real powershell.
  values.insert({{"DISPLAY", xvfb.Display()},
                 {"ASAN_OPTIONS", ProbeAsanOptions()},
                 {"HOME", home.string()},
                 {"NO_AT_BRIDGE", "1"},
                 {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"SORVI_VEXA_ROOT", root.string()},
                 {"FAKE_WORKER_SCRIPT", R"({"listen": false})"},
                 {"FAKE_WORKER_RECORD", record.string()}});
  const auto env = ondrik::shell::e2e::EnvironmentWith(
      values, {"WAYLAND_DISPLAY", "QUARN_VEXA_ROOT", "VEXA_ROOT", "LOCALAPPDATA",
               "SORVI_WORKER_DIR", "QUARN_WORKER_DIR", "VEXA_WORKER_DIR"});
  const fs::path stderr_file = xdg.Root() / "probe.stderr";
  auto probe = StartWithStderrFile(SHELL_PROBE_PROGRAM, env, stderr_file);
  ASSERT_TRUE(probe.ok()) << "cannot start the probe: " << probe.error;

  // The launcher has started once the fake records its start; the wait for
  // the port begins right after. Four seconds of refused probes (every
  // 400 ms) give the eighth failure's report, not yet the sixteenth's.
  const auto record_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polling every 20 ms keeps the moment of detection close to the real start, because the four
  // seconds below are counted from it.
  while (!fs::exists(record) && std::chrono::steady_clock::now() < record_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(record)) << "the launcher did not start; stderr:\n"
                                  << ReadFile(stderr_file);
  // At the 400 ms step named above, eight failures take about 3.2 s and sixteen about 6.4 s, so
  // four seconds falls between the two reports. The server must not start earlier: once it holds
  // the port, probes stop being refused.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ResultsServer server;
  ASSERT_TRUE(server.Start(ReadFile(SHELL_PROBE_FRAME_HTML)))
      << "127.0.0.1:" << ProbeFramePort() << " is taken";
  ASSERT_TRUE(server.Wait(kResultsWait).has_value()) << "no report from the probe frame; stderr:\n"
                                                     << ReadFile(stderr_file);

  const nlohmann::json wait = ProgressPayload(server.WaitEvent("\"percent\":48", kEventWait));
  ASSERT_TRUE(wait.is_object()) << "no wait report with 48; stderr:\n" << ReadFile(stderr_file);
  EXPECT_EQ(wait["stage"], "wait") << wait;
  // Built from the port in effect, so the expected text follows it; with 5199 it begins "Customer
  // Console :5199".
  const std::string started_text =
      "Customer Console :" + std::to_string(ProbeFramePort()) + " \u5df2\u62c9\u8d77";
  const nlohmann::json up = ProgressPayload(server.WaitEvent(started_text, kEventWait));
  // The list of pairs becomes a JSON object, compared as a whole: an extra or missing field fails,
  // and error must be present as null. If the event never came, up is null and the comparison
  // fails too.
  EXPECT_EQ(up, nlohmann::json({{"error", nullptr},
                                {"message", started_text},
                                {"percent", 100},
                                {"ready", true},
                                {"stage", "ready"}}))
      << ReadFile(stderr_file);

  // The record's existence, checked earlier, does not prove that it was completely written, so its
  // content is read only now, after the later waits.
  const nlohmann::json started = nlohmann::json::parse(ReadFile(record), nullptr, false);
  ASSERT_TRUE(started.is_object()) << "the launcher did not start";
  const std::string script = (root / "quarn-desktop" / "scripts" / "start-lab.ps1").string();
  // A list of plain strings becomes a JSON array, so the order of the arguments counts as well.
  // The program is expected under its bare name, the script under its full path.
  EXPECT_EQ(started["argv"], nlohmann::json({"powershell", "-NoProfile", "-ExecutionPolicy",
                                             "Bypass", "-File", script, "-SkipOwned"}));
  // The working folder is the one above scripts, not the folder of the script itself.
  EXPECT_EQ(started["cwd"], (root / "quarn-desktop").string());
  // The test ends the fake itself, by the pid it recorded, before closing the window.
  if (started.contains("pid")) ::kill(started["pid"].get<int>(), SIGKILL);

  // Starts at -1 so that a close tool that never reports an exit code cannot pass as success.
  int close_code = -1;
  RunAndCapture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, env, &close_code);
  EXPECT_EQ(close_code, 0);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_EQ(status->ShellCode(), 0);
}

}  // namespace
