// The probe program in a real window under its own Xvfb: the probe page's
// answers (through the frame's report to a loopback server on 5199), the
// framed page's forged call, the window's size and minimum, closing the
// window the way a window manager does, and a prompt exit with slow gateway
// calls in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
using ondrik::shell::e2e::EnvironmentWith;
using ondrik::shell::e2e::ProbeAsanOptions;
using ondrik::shell::e2e::ProbeRun;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::RunAndCapture;
using ondrik::shell::e2e::ShellHttpAddress;
using ondrik::shell::e2e::SilentListener;
using ondrik::shell::e2e::StartWithStderrFile;
using ondrik::shell::e2e::WorkerPort;
using ondrik::shell::e2e::Xvfb;

constexpr auto kResultsWait = std::chrono::seconds(60);

// The number after `key` in xwininfo's output; -1 when it is missing.
int XwininfoValue(const std::string& info, const std::string& key) {
  size_t at = info.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + key.size());
}

// The caller's environment with `values` set and without the caller's
// Wayland display.
std::vector<std::string> EnvironmentWith(std::map<std::string, std::string> values) {
  static const ondrik::shell::e2e::TempXdgFolders xdg;
  values.merge(xdg.Variables());
  return EnvironmentWith(values, {"WAYLAND_DISPLAY"});
}

TEST(E2eWindow, ProbeAnswersForgedFrameCallWindowGeometryAndClose) {
  ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
  ProbeRun run;
  ASSERT_TRUE(run.Start(SHELL_PROBE_PROGRAM, ReadFile(SHELL_PROBE_FRAME_HTML))) << run.Failure();
  const fs::path home = run.Home();
  const fs::path downloads = run.XdgDownloads();
  auto lines = run.WaitLines(kResultsWait);
  ASSERT_TRUE(lines.has_value()) << "no report from the probe frame; stderr:\n" << run.Stderr();
  const std::string not_found =
      "worker runtime not found \u2014 set SORVI_WORKER_DIR or run sync-runtime-from-worker.ps1 "
      "-CopyWorker";
  const nlohmann::json no_worker_status = {
      {"health", nullptr},
      {"mode", "m0_stub"},
      {"ready", false},
      {"sidecar",
       {{"error", not_found},
        {"message", not_found},
        {"percent", 100},
        {"ready", false},
        {"runtimeMode", "desktop"},
        {"stage", "error"}}},
      {"workerBase", "http://127.0.0.1:" + std::to_string(WorkerPort())}};
  const std::vector<std::string> expected = {
      "home -> ok " + nlohmann::json(home.string()).dump(),
      "download -> ok " + nlohmann::json(downloads.string()).dump(),
      "resource -> ok null",
      "unknown directory -> error unknown directory: Desktop",
      // The shell's Downloads folder is HOME's, whatever XDG_DOWNLOAD_DIR says.
      "downloads_dir -> ok " + nlohmann::json((home / "Downloads").string()).dump(),
      "letter case -> error Command Downloads_dir not allowed by ACL",
      "set_shell_chrome without theme -> error invalid args `theme` for command "
      "`set_shell_chrome`: "
      "command set_shell_chrome missing required key theme",
      "reveal_download path number -> error invalid args `path` for command `reveal_download`: "
      "[json.exception.type_error.302] type must be string, but is number",
      "local_cap_invoke without params -> error invalid args `params` for command "
      "`local_cap_invoke`: "
      "command local_cap_invoke missing required key params",
      "window close -> error Command window.close not allowed by ACL",
      "window is_maximized -> error Command is_maximized not found",
      "menu new -> error Command new not found",
      "path join -> ok \"a/c\"",
      "open_path outside Downloads -> error Not allowed to open path /etc/hostname",
      "open_url ftp -> error Not allowed to open url ftp://x",
      "reveal missing -> error path not found: /nonexistent-ondrik-probe",
      "invalid event name -> error invalid event name",
      "theme dark -> ok null",
      "theme light -> ok null",
      "theme other window -> error window not found: other",
      "background invalid -> error invalid colour",
      "background white -> ok null",
      "cmd not a string -> error invalid invoke message",
      "args not an object -> error invalid invoke message",
      "probe:tick -> event {\"source\":\"probe\"}",
      "unlisten -> ok null",
      // No worker folder here: the supervisor has reported its error and
      // capabilities run on the stub.
      "runtime_status -> ok " + no_worker_status.dump(),
      "local_cap_invoke -> ok "
      "{\"ok\":true,\"outputUri\":\"file:///probe.mp4_korvel_render_m0.mp4\",\"error\":null}",
      "local-cap:progress -> 12 probe, 35 decode, 62 trim, 88 mux, 100 done",
      "local-cap:progress first -> "
      "{\"percent\":12,\"message\":\"probe\",\"requestId\":\"probe-1\"}",
      // The page has moved to the shell HTTP server; the title bar takes
      // its height above the page.
      "location -> " + ShellHttpAddress(),
      "inner size -> 1180x780",
      "set_shell_chrome dark -> ok null",
      "frame own shell -> undefined",
      "frame parent shell -> SecurityError",
      "frame forged call -> undefined",
  };
  EXPECT_EQ(*lines, expected);

  const std::string id = run.WindowId(SHELL_X_CLOSE_WINDOW, "Ondrik");
  ASSERT_FALSE(id.empty()) << "no mapped window titled Ondrik";
  // The X window holds the title bar and the frame besides the page; its
  // minimum is the page's 900x600 plus what they take.
  std::string info = RunAndCapture({"xwininfo", "-id", id}, run.Env());
  const int width = XwininfoValue(info, "Width: ");
  const int height = XwininfoValue(info, "Height: ");
  EXPECT_GT(width, 1180) << info;
  EXPECT_GT(height, 780) << info;
  std::string hints = RunAndCapture({"xprop", "-id", id, "WM_NORMAL_HINTS"}, run.Env());
  const std::string minimum =
      "program specified minimum size: " + std::to_string(900 + width - 1180) + " by " +
      std::to_string(600 + height - 780);
  EXPECT_NE(hints.find(minimum), std::string::npos) << hints << "\nwanted " << minimum;

  auto status = run.CloseAndWait(SHELL_X_CLOSE_WINDOW, "Ondrik");
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);

  // The framed page's forged call is dropped (once per frame: the page may
  // have framed it before it moved to the HTTP server too).
  const std::string err = run.Stderr();
  size_t dropped = 0;
  for (size_t at = err.find("dropped a page call"); at != std::string::npos;
       at = err.find("dropped a page call", at + 1)) {
    ++dropped;
  }
  EXPECT_GE(dropped, 1u) << err;
  EXPECT_LE(dropped, 2u) << err;
}

}  // namespace

namespace {

TEST(E2eWindow, SigtermEndsTheLoopLikeClosingTheWindow) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
  const fs::path work =
      fs::temp_directory_path() /
      ("shell_e2e_term_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  const auto env = EnvironmentWith({{"DISPLAY", xvfb.Display()},
                                    {"ASAN_OPTIONS", ProbeAsanOptions()},
                                    {"XDG_RUNTIME_DIR", (work / "run").string()},
                                    {"NO_AT_BRIDGE", "1"}});
  const fs::path stderr_file = work / "probe.stderr";
  auto probe = StartWithStderrFile(SHELL_PROBE_PROGRAM, env, stderr_file);
  ASSERT_TRUE(probe.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(stderr_file).find("[webview] window main loaded") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(stderr_file);
    ASSERT_FALSE(probe.process.HasExited()) << ReadFile(stderr_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(probe.process.SendSignal(ondrik::platform::Signal::kTerminate));
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the event loop";
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
}

// 50 gateway calls wait on a peer that accepts and never answers (the
// shell's four async workers would all be held by them if they blocked):
// the end of the event loop cancels them and the process exits within 2 s.
TEST(E2eWindow, ExitIsPromptWithSlowGatewayCallsInFlight) {
  SilentListener peer;
  ASSERT_GT(peer.Port(), 0);
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
  const fs::path work =
      fs::temp_directory_path() /
      ("shell_e2e_slow_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  const auto env = EnvironmentWith(
      {{"DISPLAY", xvfb.Display()},
       {"ASAN_OPTIONS", ProbeAsanOptions()},
       {"XDG_RUNTIME_DIR", (work / "run").string()},
       {"NO_AT_BRIDGE", "1"},
       {"SHELL_PROBE_SLOW_GATEWAY", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/slow"}});
  const fs::path stderr_file = work / "probe.stderr";
  auto probe = StartWithStderrFile(SHELL_PROBE_PROGRAM, env, stderr_file);
  ASSERT_TRUE(probe.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(stderr_file).find("[webview] window main loaded") == std::string::npos ||
         peer.Accepted() < 50) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << peer.Accepted() << " calls reached the peer\n"
        << ReadFile(stderr_file);
    ASSERT_FALSE(probe.process.HasExited()) << ReadFile(stderr_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(probe.process.SendSignal(ondrik::platform::Signal::kTerminate));
  auto status = probe.process.Wait(20000);
  const auto took = std::chrono::steady_clock::now() - stop;
  ASSERT_TRUE(status.has_value()) << "the shell did not exit";
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(took, std::chrono::seconds(2)) << ReadFile(stderr_file);
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
