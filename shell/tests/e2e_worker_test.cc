// The probe program with the fake worker as its worker, in a real window
// under its own Xvfb: the worker answers on 127.0.0.1:8086 (the worker port
// in effect) while the shell
// runs, the page sees "worker_edge" and the worker's capability answer,
// closing the window stops the worker and removes its pid record; without a
// worker folder the page sees the stub mode and the not-found report.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ondrik::shell::e2e::EnvironmentWith;
using ondrik::shell::e2e::ProbeAsanOptions;
using ondrik::shell::e2e::ProbeFramePort;
using ondrik::shell::e2e::ReadFile;
using ondrik::shell::e2e::ResultsServer;
using ondrik::shell::e2e::RunAndCapture;
using ondrik::shell::e2e::StartWithStderrFile;
using ondrik::shell::e2e::WorkerPort;
using ondrik::shell::e2e::Xvfb;

// The caller's environment with `values` set and the worker's variables
// (and the display variables the test replaces) left out.
std::vector<std::string> EnvironmentWith(std::map<std::string, std::string> values) {
  // Static, so the folders are made once, on the first call, and stay until the test process
  // exits, longer than the probes started with them.
  static const ondrik::shell::e2e::TempXdgFolders xdg;
  // map::merge leaves keys that are already in `values` alone, so what the caller passed, such as
  // XDG_RUNTIME_DIR from Env, wins over the temporary folders' variables.
  values.merge(xdg.Variables());
  // SORVI_WORKER_DIR and PROGRAMDATA stand in this list although the tests also pass them in
  // `values`; the tests rely on the list removing inherited settings only.
  return EnvironmentWith(
      values, {"WAYLAND_DISPLAY", "SORVI_WORKER_DIR", "QUARN_WORKER_DIR", "VEXA_WORKER_DIR",
               "PROGRAMDATA", "VEXA_WORKER_SIDECAR_RUNTIME_MODE", "VEXA_WORKER_RUNTIME_MODE"});
}

// The probe page's line that starts with `prefix`, or "" when none does.
std::string LineOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    // rfind with position 0 compares at the start of the line only. The first match wins, and the
    // arrow in a prefix matters: "local-cap:progress ->" does not match the "local-cap:progress
    // first ->" line.
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// Both ports are fixed for the run, so two of these tests cannot share a machine at the same
// moment. A fatal failure in SetUp skips the test body, while TearDown still runs.
class E2eWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ondrik::platform::FindExecutableOnPath("Xvfb").empty()) << "Xvfb is not installed";
    // The clock's tick count keeps the folders of separate runs apart.
    work_ = fs::temp_directory_path() /
            ("shell_e2e_worker_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(work_ / "run");
    fs::create_directories(work_ / "home");
    // This folder becomes XDG_RUNTIME_DIR, which must be accessible to its owner alone; the mode
    // is replaced so that the umask has no say in it.
    fs::permissions(work_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(xvfb_.Start()) << xvfb_.Failure();
    ASSERT_TRUE(server_.Start(ReadFile(SHELL_PROBE_FRAME_HTML)))
        << "127.0.0.1:" << ProbeFramePort() << " is taken";
    // A leftover listener would answer in the fake worker's place and also spoil the check that
    // the port is closed at the end.
    ASSERT_FALSE(ondrik::platform::TcpConnectProbe("127.0.0.1", WorkerPort(), 400))
        << "something already listens on 127.0.0.1:" << WorkerPort();
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed removal cannot turn a finished test into a
    // failure.
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  std::vector<std::string> Env(std::map<std::string, std::string> extra) {
    // These keys are assigned after the caller's, so a test cannot replace them through `extra`.
    extra["DISPLAY"] = xvfb_.Display();
    extra["ASAN_OPTIONS"] = ProbeAsanOptions();
    extra["HOME"] = (work_ / "home").string();
    extra["XDG_RUNTIME_DIR"] = (work_ / "run").string();
    extra["NO_AT_BRIDGE"] = "1";
    return EnvironmentWith(extra);
  }

  ondrik::platform::SpawnResult StartProbe(const std::vector<std::string>& environment) {
    return StartWithStderrFile(SHELL_PROBE_PROGRAM, environment, StderrFile());
  }
  fs::path StderrFile() const { return work_ / "probe.stderr"; }

  std::vector<std::string> ReportLines() {
    auto body = server_.Wait(90s);
    // A timeout records a failure but does not end the test: the caller gets an empty list and has
    // to assert that it is not empty before going on.
    if (!body) {
      ADD_FAILURE() << "no report from the probe frame; stderr:\n" << ReadFile(StderrFile());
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
  // The worker runs from a copy inside the test's own folder, which lets the path check below tell
  // it from any other process.
  fs::copy_file(SHELL_FAKE_WORKER, dir / "worker");
  const auto environment = Env({{"SORVI_WORKER_DIR", dir.string()}});
  auto probe = StartProbe(environment);
  ASSERT_TRUE(probe.ok()) << probe.error;

  const std::vector<std::string> lines = ReportLines();
  ASSERT_FALSE(lines.empty());
  const std::string port = std::to_string(WorkerPort());
  // nlohmann::json sorts object keys, so dump() gives "health", "mode", "ready", "sidecar",
  // "workerBase". The comparison is on text, so the page's line has to show the same order.
  const nlohmann::json ready_status = {{"health", {{"status", "ok"}}},
                                       {"mode", "worker_edge"},
                                       {"ready", true},
                                       {"sidecar",
                                        {{"error", nullptr},
                                         {"message", "Worker ready (:" + port + ", mode=desktop)"},
                                         {"percent", 100},
                                         {"ready", true},
                                         {"runtimeMode", "desktop"},
                                         {"stage", "ready"}}},
                                       {"workerBase", "http://127.0.0.1:" + port}};
  EXPECT_EQ(LineOf(lines, "runtime_status ->"), "runtime_status -> ok " + ready_status.dump());
  // The answer and the event payloads reach the page in their declared order.
  EXPECT_EQ(
      LineOf(lines, "local_cap_invoke ->"),
      "local_cap_invoke -> ok {\"ok\":true,\"outputUri\":\"file:///fake/out.mp4\",\"error\":null}");
  EXPECT_EQ(LineOf(lines, "local-cap:progress ->"),
            "local-cap:progress -> 5 worker edge invoke, 100 done");
  // Written out as text because a sorted dump would put "message" before "percent" and hide a
  // change of order.
  EXPECT_EQ(LineOf(lines, "local-cap:progress first ->"),
            "local-cap:progress first -> {\"percent\":5,\"message\":\"worker edge "
            "invoke\",\"requestId\":\"probe-1\"}");

  // The worker answers outside the shell too, and it is the recorded child.
  int curl_code = -1;
  EXPECT_EQ(RunAndCapture({"curl", "-s", "-m", "5", "http://127.0.0.1:" + port + "/health"},
                          environment, &curl_code),
            "{\"status\":\"ok\"}");
  EXPECT_EQ(curl_code, 0);
  const fs::path pid_file = dir / "data" / "worker.pid";
  ASSERT_TRUE(fs::exists(pid_file));
  // The pid is read while the worker still runs, since its record should be gone after the close.
  // stoi throws on text without a number.
  const int worker_pid = std::stoi(ReadFile(pid_file));
  // canonical resolves symlinks in the temporary path, so that both sides name the real file.
  EXPECT_EQ(ondrik::platform::ProcessExecutablePath(worker_pid),
            fs::canonical(dir / "worker").string());
  EXPECT_TRUE(fs::is_directory(dir / "data" / "logs"));

  int close_code = -1;
  RunAndCapture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, environment, &close_code);
  // The clock starts after the close helper has returned, so the helper's own run time does not
  // count towards the 3 s.
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(close_code, 0);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value()) << "the probe did not end after WM_DELETE_WINDOW";
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3s);
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);

  EXPECT_FALSE(ondrik::platform::ProcessIsRunning(worker_pid));
  EXPECT_FALSE(fs::exists(pid_file));
  const std::string listening = RunAndCapture({"ss", "-Hltn"}, environment);
  // The colon and the space bound the number: ":808 " is not found in ":8086 ", nor is ":8086 " in
  // ":18086 ".
  EXPECT_EQ(listening.find(":" + port + " "), std::string::npos) << listening;
}

TEST_F(E2eWorker, WithoutAWorkerFolderThePageSeesTheStub) {
  // The folder is never created, so a lookup through PROGRAMDATA finds nothing, and Env passes no
  // SORVI_WORKER_DIR.
  const auto environment = Env({{"PROGRAMDATA", (work_ / "no-programdata").string()}});
  auto probe = StartProbe(environment);
  ASSERT_TRUE(probe.ok()) << probe.error;
  const std::vector<std::string> lines = ReportLines();
  ASSERT_FALSE(lines.empty());
  // The prefix includes "ok", so an error answer leaves this empty, and the assertion then prints
  // whichever runtime_status line did arrive.
  const std::string line = LineOf(lines, "runtime_status -> ok ");
  ASSERT_FALSE(line.empty()) << LineOf(lines, "runtime_status");
  nlohmann::json answer =
      nlohmann::json::parse(line.substr(std::string("runtime_status -> ok ").size()));
  const std::string not_found =
      "worker runtime not found \u2014 set SORVI_WORKER_DIR or run sync-runtime-from-worker.ps1 "
      "-CopyWorker";
  EXPECT_EQ(answer["mode"], "m0_stub");
  EXPECT_EQ(answer["ready"], false);
  EXPECT_EQ(answer["health"], nullptr);
  EXPECT_EQ(answer["sidecar"]["stage"], "error");
  EXPECT_EQ(answer["sidecar"]["error"], not_found);
  // The stub reports five steps of its own, where the worker run above shows only 5 and 100.
  EXPECT_EQ(LineOf(lines, "local-cap:progress ->"),
            "local-cap:progress -> 12 probe, 35 decode, 62 trim, 88 mux, 100 done");

  int close_code = -1;
  RunAndCapture({SHELL_X_CLOSE_WINDOW, "Ondrik"}, environment, &close_code);
  auto status = probe.process.Wait(20000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ShellCode(), 0);
}

}  // namespace
