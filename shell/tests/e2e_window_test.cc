// The probe program in a real window under its own Xvfb: the probe page's
// answers (through the frame's report to a loopback server on 5199), the
// framed page's forged call, the window's size and minimum, and closing the
// window the way a window manager does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
using ondrik::platform::Process;
using ondrik::platform::SpawnOptions;
using ondrik::platform::StdioMode;

constexpr int kFramePort = 5199;
constexpr auto kResultsWait = std::chrono::seconds(60);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads a child's stdout until it closes or the deadline passes.
std::string read_stdout(Process& process, int limit_ms, const std::string& until = "") {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buffer[4096];
  while (process.IsOpen(ondrik::platform::Stream::kStdout) && std::chrono::steady_clock::now() < deadline) {
    process.Poll(100, false);
    auto r = process.Read(ondrik::platform::Stream::kStdout, buffer, sizeof buffer);
    if (r.status == ondrik::platform::IoStatus::kOk) out.append(buffer, r.bytes);
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// Runs a short program to its end and returns its stdout.
std::string run_and_capture(std::vector<std::string> argv, const std::vector<std::string>& env,
                            int* exit_code = nullptr) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = env;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kNull;
  auto started = ondrik::platform::Spawn(options);
  if (!started.ok()) return "spawn failed: " + std::to_string(started.error);
  std::string out = read_stdout(started.process, 10000);
  auto status = started.process.Wait(10000);
  if (exit_code) *exit_code = status ? status->ShellCode() : -1;
  return out;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& values) {
  std::vector<std::string> env;
  for (const std::string& entry : ondrik::platform::CurrentEnvironment()) {
    std::string name = entry.substr(0, entry.find('='));
    if (values.count(name) || name == "WAYLAND_DISPLAY") continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : values) env.push_back(name + "=" + value);
  return env;
}

// Our own X server on a free display: Xvfb writes the number it chose.
struct Xvfb {
  Process process;
  std::string display;
  std::string failure;

  bool start() {
    SpawnOptions options;
    options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    options.stdout_mode = StdioMode::kPipe;
    options.stderr_mode = StdioMode::kNull;
    auto started = ondrik::platform::Spawn(options);
    if (!started.ok()) {
      failure = "cannot start Xvfb: " + std::to_string(started.error);
      return false;
    }
    process = std::move(started.process);
    std::string number = read_stdout(process, 15000, "\n");
    if (number.find('\n') == std::string::npos) {
      failure = "Xvfb named no display";
      return false;
    }
    display = ":" + number.substr(0, number.find('\n'));
    return true;
  }
  ~Xvfb() {
    if (process.valid()) process.Terminate(2000);
  }
};

class ResultsServer {
 public:
  bool start(const std::string& frame_html) {
    server_.Get("/probe-frame", [frame_html](const httplib::Request&, httplib::Response& res) {
      res.set_content(frame_html, "text/html");
    });
    server_.Post("/probe-results", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      body_ = req.body;
      cv_.notify_all();
      res.status = 204;
    });
    // The port is fixed (the probe page frames it), so a moment's wait covers
    // a previous user that is still letting go of it.
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
      bound = server_.bind_to_port("127.0.0.1", kFramePort);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!bound) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }
  ~ResultsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<std::string> wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !body_.empty(); })) return std::nullopt;
    return body_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
};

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
  ASSERT_TRUE(xvfb.start()) << xvfb.failure;
  const std::string display = xvfb.display;

  ResultsServer server;
  ASSERT_TRUE(server.start(read_file(SHELL_PROBE_FRAME_HTML)))
      << "127.0.0.1:" << kFramePort << " is taken";

  // In a sanitizer build the probe keeps address checking but not the leak
  // report at exit: GTK, fontconfig, ATK and JavaScriptCore keep process-long
  // allocations that they never free, which is no fault of the program.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string probe_asan = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  const auto env = environment_with({{"DISPLAY", display},
                                     {"ASAN_OPTIONS", probe_asan},
                                     {"HOME", home.string()},
                                     {"XDG_DOWNLOAD_DIR", downloads.string()},
                                     {"XDG_RUNTIME_DIR", runtime.string()},
                                     {"NO_AT_BRIDGE", "1"}});
  const fs::path stderr_file = work / "probe.stderr";
  SpawnOptions probe_options;
  probe_options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", SHELL_PROBE_PROGRAM, stderr_file.string()};
  probe_options.env = env;
  probe_options.stdout_mode = StdioMode::kNull;
  auto probe = ondrik::platform::Spawn(probe_options);
  ASSERT_TRUE(probe.ok()) << "cannot start the probe: " << probe.error;

  auto body = server.wait(kResultsWait);
  ASSERT_TRUE(body.has_value()) << "no report from the probe frame; stderr:\n" << read_file(stderr_file);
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
  std::string ids = run_and_capture({SHELL_X_CLOSE_WINDOW, "--find", "Ondrik"}, env, &found_code);
  ASSERT_EQ(found_code, 0) << "no mapped window titled Ondrik";
  const std::string id = ids.substr(0, ids.find('\n'));
  std::string info = run_and_capture({"xwininfo", "-id", id}, env);
  EXPECT_NE(info.find("Width: 1180"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 780"), std::string::npos) << info;
  std::string hints = run_and_capture({"xprop", "-id", id, "WM_NORMAL_HINTS"}, env);
  EXPECT_NE(hints.find("program specified minimum size: 900 by 600"), std::string::npos) << hints;

  int close_code = -1;
  run_and_capture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, env, &close_code);
  EXPECT_EQ(close_code, 0);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);

  const std::string err = read_file(stderr_file);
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
  ASSERT_TRUE(xvfb.start()) << xvfb.failure;
  const fs::path work = fs::temp_directory_path() /
                        ("shell_e2e_term_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const auto env = environment_with({{"DISPLAY", xvfb.display},
                                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"},
                                     {"XDG_RUNTIME_DIR", (work / "run").string()},
                                     {"NO_AT_BRIDGE", "1"}});
  const fs::path stderr_file = work / "probe.stderr";
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", SHELL_PROBE_PROGRAM, stderr_file.string()};
  options.env = env;
  options.stdout_mode = StdioMode::kNull;
  auto probe = ondrik::platform::Spawn(options);
  ASSERT_TRUE(probe.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(stderr_file).find("[webview] window main loaded") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(stderr_file);
    ASSERT_FALSE(probe.process.HasExited()) << read_file(stderr_file);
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
