// The probe program in a real window under its own Xvfb: the probe page's
// answers (through the frame's report to a loopback server on 5199), the
// framed page's forged call, the window's size and minimum, and closing the
// window the way a window manager does.
#include <gtest/gtest.h>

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
using ondrik::shell::e2e::kProbeFramePort;
using ondrik::shell::e2e::ProbeAsanOptions;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::ResultsServer;
using ondrik::shell::e2e::RunAndCapture;
using ondrik::shell::e2e::StartWithStderrFile;
using ondrik::shell::e2e::Xvfb;

constexpr auto kResultsWait = std::chrono::seconds(60);

// The caller's environment with `values` set and without the caller's
// Wayland display.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& values) {
  return EnvironmentWith(values, {"WAYLAND_DISPLAY"});
}

TEST(E2eWindow, ProbeAnswersForgedFrameCallWindowGeometryAndClose) {
  ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
  const fs::path work = fs::temp_directory_path() / ("shell_e2e_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path home = work / "home";
  const fs::path downloads = work / "downloads";
  const fs::path runtime = work / "run";
  fs::create_directories(home);
  fs::create_directories(downloads);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
  const std::string display = xvfb.Display();

  ResultsServer server;
  ASSERT_TRUE(server.Start(ReadFile(SHELL_PROBE_FRAME_HTML)))
      << "127.0.0.1:" << kProbeFramePort << " is taken";

  // In a sanitizer build the probe keeps address checking but not the leak
  // report at exit.
  const auto env = EnvironmentWith({{"DISPLAY", display},
                                     {"ASAN_OPTIONS", ProbeAsanOptions()},
                                     {"HOME", home.string()},
                                     {"XDG_DOWNLOAD_DIR", downloads.string()},
                                     {"XDG_RUNTIME_DIR", runtime.string()},
                                     {"NO_AT_BRIDGE", "1"}});
  const fs::path stderr_file = work / "probe.stderr";
  auto probe = StartWithStderrFile(SHELL_PROBE_PROGRAM, env, stderr_file);
  ASSERT_TRUE(probe.ok()) << "cannot start the probe: " << probe.error;

  auto body = server.Wait(kResultsWait);
  ASSERT_TRUE(body.has_value()) << "no report from the probe frame; stderr:\n" << ReadFile(stderr_file);
  nlohmann::json report = nlohmann::json::parse(*body);
  const std::string not_found =
      "worker runtime not found \u2014 set SORVI_WORKER_DIR or run sync-runtime-from-worker.ps1 -CopyWorker";
  const nlohmann::json no_worker_status = {
      {"health", nullptr},
      {"mode", "m0_stub"},
      {"ready", false},
      {"sidecar",
       {{"error", not_found}, {"message", not_found}, {"percent", 100}, {"ready", false}, {"runtimeMode", "desktop"},
        {"stage", "error"}}},
      {"workerBase", "http://127.0.0.1:8086"}};
  const std::vector<std::string> expected = {
      "home -> ok " + nlohmann::json(home.string()).dump(),
      "download -> ok " + nlohmann::json(downloads.string()).dump(),
      "resource -> ok null",
      "unknown directory -> error unknown directory: Desktop",
      "downloads_dir -> error Command downloads_dir not found",
      "letter case -> error Command Downloads_dir not allowed by ACL",
      "set_shell_chrome without theme -> error invalid args `theme` for command `set_shell_chrome`: "
      "command set_shell_chrome missing required key theme",
      "reveal_download path number -> error invalid args `path` for command `reveal_download`: "
      "[json.exception.type_error.302] type must be string, but is number",
      "local_cap_invoke without params -> error invalid args `params` for command `local_cap_invoke`: "
      "command local_cap_invoke missing required key params",
      "window close -> error Command window.close not allowed by ACL",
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
      "local_cap_invoke -> ok {\"ok\":true,\"outputUri\":\"file:///probe.mp4_korvel_render_m0.mp4\",\"error\":null}",
      "local-cap:progress -> 12 probe, 35 decode, 62 trim, 88 mux, 100 done",
      "local-cap:progress first -> {\"percent\":12,\"message\":\"probe\",\"requestId\":\"probe-1\"}",
      "frame own shell -> undefined",
      "frame parent shell -> SecurityError",
      "frame forged call -> undefined",
  };
  EXPECT_EQ(report["lines"].get<std::vector<std::string>>(), expected);

  int found_code = -1;
  std::string ids = RunAndCapture({SHELL_X_CLOSE_WINDOW, "--find", "Ondrik"}, env, &found_code);
  ASSERT_EQ(found_code, 0) << "no mapped window titled Ondrik";
  const std::string id = ids.substr(0, ids.find('\n'));
  std::string info = RunAndCapture({"xwininfo", "-id", id}, env);
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 780"), std::string::npos) << info;
  std::string hints = RunAndCapture({"xprop", "-id", id, "WM_NORMAL_HINTS"}, env);
  EXPECT_NE(hints.find("program specified minimum size: 900 by 600"), std::string::npos) << hints;

  int close_code = -1;
  RunAndCapture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, env, &close_code);
  EXPECT_EQ(close_code, 0);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);

  const std::string err = ReadFile(stderr_file);
  size_t dropped = 0;
  for (size_t at = err.find("dropped a page call"); at != std::string::npos;
       at = err.find("dropped a page call", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 1u) << err;

  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace

namespace {

TEST(E2eWindow, SigtermEndsTheLoopLikeClosingTheWindow) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Failure();
  const fs::path work = fs::temp_directory_path() /
                        ("shell_e2e_term_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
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

}  // namespace
