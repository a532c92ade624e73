// The probe program with the fake worker as its worker, in a real window
// under its own Xvfb: the worker answers on 127.0.0.1:8086 while the shell
// runs, the page sees "worker_edge" and the worker's capability answer,
// closing the window stops the worker and removes its pid record; without a
// worker folder the page sees the stub mode and the not-found report.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ondrik::platform::Process;
using ondrik::platform::SpawnOptions;
using ondrik::platform::StdioMode;

constexpr int kFramePort = 5199;
constexpr int kWorkerPort = 8086;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

// The caller's environment with `values` set and the worker's variables
// (and the display variables the test replaces) left out.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& values) {
  const std::set<std::string> dropped = {"WAYLAND_DISPLAY",  "SORVI_WORKER_DIR",
                                         "QUARN_WORKER_DIR", "VEXA_WORKER_DIR",
                                         "PROGRAMDATA",      "VEXA_WORKER_SIDECAR_RUNTIME_MODE",
                                         "VEXA_WORKER_RUNTIME_MODE"};
  std::vector<std::string> env;
  for (const std::string& entry : ondrik::platform::CurrentEnvironment()) {
    std::string name = entry.substr(0, entry.find('='));
    if (values.count(name) || dropped.count(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : values) env.push_back(name + "=" + value);
  return env;
}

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

// The frame's server: serves the frame page and takes the probe's report.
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
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
      bound = server_.bind_to_port("127.0.0.1", kFramePort);
      if (!bound) std::this_thread::sleep_for(200ms);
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

// The probe page's line that starts with `prefix`, or "" when none does.
std::string line_of(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

class E2eWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
    work_ = fs::temp_directory_path() /
            ("shell_e2e_worker_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(work_ / "run");
    fs::create_directories(work_ / "home");
    fs::permissions(work_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(xvfb_.start()) << xvfb_.failure;
    ASSERT_TRUE(server_.start(read_file(SHELL_PROBE_FRAME_HTML))) << "127.0.0.1:" << kFramePort << " is taken";
    ASSERT_FALSE(ondrik::platform::TcpConnectProbe("127.0.0.1", kWorkerPort, 400))
        << "something already listens on 127.0.0.1:" << kWorkerPort;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  std::vector<std::string> env(std::map<std::string, std::string> extra) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    extra["DISPLAY"] = xvfb_.display;
    // GUI libraries keep process-long allocations: no leak report at exit.
    extra["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    extra["HOME"] = (work_ / "home").string();
    extra["XDG_RUNTIME_DIR"] = (work_ / "run").string();
    extra["NO_AT_BRIDGE"] = "1";
    return environment_with(extra);
  }

  ondrik::platform::SpawnResult start_probe(const std::vector<std::string>& environment) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", SHELL_PROBE_PROGRAM, stderr_file().string()};
    options.env = environment;
    options.stdout_mode = StdioMode::kNull;
    return ondrik::platform::Spawn(options);
  }
  fs::path stderr_file() const { return work_ / "probe.stderr"; }

  std::vector<std::string> report_lines() {
    auto body = server_.wait(90s);
    if (!body) {
      ADD_FAILURE() << "no report from the probe frame; stderr:\n" << read_file(stderr_file());
      return {};
    }
    return nlohmann::json::parse(*body)["lines"].get<std::vector<std::string>>();
  }

  fs::path work_;
  Xvfb xvfb_;
  ResultsServer server_;
};

TEST_F(E2eWorker, WorkerRunsWithTheShellAndStopsWithIt) {
  const fs::path dir = work_ / "worker-root";
  fs::create_directories(dir);
  fs::copy_file(SHELL_FAKE_WORKER, dir / "worker");
  const auto environment = env({{"SORVI_WORKER_DIR", dir.string()}});
  auto probe = start_probe(environment);
  ASSERT_TRUE(probe.ok()) << probe.error;

  const std::vector<std::string> lines = report_lines();
  ASSERT_FALSE(lines.empty());
  const nlohmann::json ready_status = {
      {"health", {{"status", "ok"}}},
      {"mode", "worker_edge"},
      {"ready", true},
      {"sidecar",
       {{"error", nullptr},
        {"message", "Worker ready (:8086, mode=desktop)"},
        {"percent", 100},
        {"ready", true},
        {"runtimeMode", "desktop"},
        {"stage", "ready"}}},
      {"workerBase", "http://127.0.0.1:8086"}};
  EXPECT_EQ(line_of(lines, "runtime_status ->"), "runtime_status -> ok " + ready_status.dump());
  // The answer and the event payloads reach the page in their declared order.
  EXPECT_EQ(line_of(lines, "local_cap_invoke ->"),
            "local_cap_invoke -> ok {\"ok\":true,\"outputUri\":\"file:///fake/out.mp4\",\"error\":null}");
  EXPECT_EQ(line_of(lines, "local-cap:progress ->"), "local-cap:progress -> 5 worker edge invoke, 100 done");
  EXPECT_EQ(line_of(lines, "local-cap:progress first ->"),
            "local-cap:progress first -> {\"percent\":5,\"message\":\"worker edge invoke\",\"requestId\":\"probe-1\"}");

  // The worker answers outside the shell too, and it is the recorded child.
  int curl_code = -1;
  EXPECT_EQ(run_and_capture({"curl", "-s", "-m", "5", "http://127.0.0.1:8086/health"}, environment, &curl_code),
            "{\"status\":\"ok\"}");
  EXPECT_EQ(curl_code, 0);
  const fs::path pid_file = dir / "data" / "worker.pid";
  ASSERT_TRUE(fs::exists(pid_file));
  const int worker_pid = std::stoi(read_file(pid_file));
  EXPECT_EQ(ondrik::platform::ProcessExecutablePath(worker_pid), fs::canonical(dir / "worker").string());
  EXPECT_TRUE(fs::is_directory(dir / "data" / "logs"));

  int close_code = -1;
  run_and_capture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, environment, &close_code);
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(close_code, 0);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3s);
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);

  EXPECT_FALSE(ondrik::platform::ProcessIsRunning(worker_pid));
  EXPECT_FALSE(fs::exists(pid_file));
  const std::string listening = run_and_capture({"ss", "-Hltn"}, environment);
  EXPECT_EQ(listening.find(":8086 "), std::string::npos) << listening;
}

TEST_F(E2eWorker, WithoutAWorkerFolderThePageSeesTheStub) {
  const auto environment = env({{"PROGRAMDATA", (work_ / "no-programdata").string()}});
  auto probe = start_probe(environment);
  ASSERT_TRUE(probe.ok()) << probe.error;
  const std::vector<std::string> lines = report_lines();
  ASSERT_FALSE(lines.empty());
  const std::string line = line_of(lines, "runtime_status -> ok ");
  ASSERT_FALSE(line.empty()) << line_of(lines, "runtime_status");
  nlohmann::json answer = nlohmann::json::parse(line.substr(std::string("runtime_status -> ok ").size()));
  const std::string not_found =
      "worker runtime not found \u2014 set SORVI_WORKER_DIR or run sync-runtime-from-worker.ps1 -CopyWorker";
  EXPECT_EQ(answer["mode"], "m0_stub");
  EXPECT_EQ(answer["ready"], false);
  EXPECT_EQ(answer["health"], nullptr);
  EXPECT_EQ(answer["sidecar"]["stage"], "error");
  EXPECT_EQ(answer["sidecar"]["error"], not_found);
  EXPECT_EQ(line_of(lines, "local-cap:progress ->"), "local-cap:progress -> 12 probe, 35 decode, 62 trim, 88 mux, 100 done");

  int close_code = -1;
  run_and_capture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, environment, &close_code);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ShellCode(), 0);
}

}  // namespace
