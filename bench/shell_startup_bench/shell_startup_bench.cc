// Start-up of the desktop shell, from spawning the program to the first
// finished load of its page, under an X server of our own (Xvfb):
//   probe     quarn_desktop_probe, which reports "[webview] window main loaded"
//   baseline  shell_startup_baseline on the same page bytes, which reports
//             "[baseline] loaded"
// Both read their page from memory, run in the same fresh home and runtime
// folders, and are timed alternately round by round (one untimed warm-up run
// each first), so that disk caches and machine noise hit them alike. Each run
// has a time limit. Prints every sample, both medians and their ratio. A run
// that shows no page within the limit (with the program's stderr, where the
// shell says after 10 s what its page still waits for) is reported as failed
// and left out of the medians; the benchmark fails only when a program has
// no counted run at all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ondrik::platform::IoStatus;
using ondrik::platform::Process;
using ondrik::platform::SpawnOptions;
using ondrik::platform::StdioMode;
using ondrik::platform::Stream;

constexpr int kRuns = 10;
constexpr auto kRunLimit = std::chrono::seconds(30);
constexpr int kEndGraceMs = 5000;
constexpr auto kSettle = std::chrono::milliseconds(300);
// The probe page frames a page on 127.0.0.1:ProbeFramePort() (the window
// test's server). While someone listens there, the page would talk to that
// server, so runs wait until the port is free.
using ondrik::shell::e2e::ProbeFramePort;
constexpr auto kPortWaitLimit = std::chrono::seconds(90);

struct Program {
  const char* name;
  std::vector<std::string> argv;
  const char* loaded_marker;
};

using ondrik::bench::Median;
using ondrik::bench::MsSince;

// Reads one pipe of `process` into `out` until `until` appears in it, the
// pipe closes or `deadline` passes. True when `until` was seen.
bool ReadUntil(Process& process, Stream stream, const std::string& until,
               Clock::time_point deadline, std::string& out) {
  char buffer[4096];
  while (process.IsOpen(stream)) {
    if (out.find(until) != std::string::npos) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    process.Poll(static_cast<int>(std::min<long long>(left, 100)), false);
    for (;;) {
      auto read = process.Read(stream, buffer, sizeof buffer);
      if (read.status != IoStatus::kOk || read.bytes == 0) break;
      out.append(buffer, read.bytes);
    }
  }
  return out.find(until) != std::string::npos;
}

std::string Tail(const std::string& text, std::size_t size = 2000) {
  return text.size() <= size ? text : text.substr(text.size() - size);
}

// The caller's environment without the variables that would point the
// programs at the caller's desktop or folders, plus `values`.
std::vector<std::string> EnvironmentWith(std::map<std::string, std::string> values) {
  static const ondrik::shell::e2e::TempXdgFolders xdg;
  values.merge(xdg.Variables());
  return ondrik::shell::e2e::EnvironmentWith(
      values,
      {"WAYLAND_DISPLAY", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"});
}

bool WaitForFramePortFree() {
  const auto deadline = Clock::now() + kPortWaitLimit;
  bool told = false;
  while (ondrik::platform::TcpConnectProbe("127.0.0.1", ProbeFramePort(), 200)) {
    if (Clock::now() >= deadline) return false;
    if (!told) {
      std::printf("waiting for 127.0.0.1:%d to be free ...\n", ProbeFramePort());
      std::fflush(stdout);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

// One run: milliseconds from spawn to the load line, or a negative value
// with the reason in `failure`. The program is ended in every case.
double TimeOneRun(const Program& program, const std::vector<std::string>& env,
                  std::string& failure) {
  if (!WaitForFramePortFree()) {
    failure = "127.0.0.1:" + std::to_string(ProbeFramePort()) + " stayed busy";
    return -1;
  }
  SpawnOptions options;
  options.argv = program.argv;
  options.env = env;
  options.stdin_mode = StdioMode::kNull;
  options.stdout_mode = StdioMode::kNull;
  options.stderr_mode = StdioMode::kPipe;
  const Clock::time_point start = Clock::now();
  auto started = ondrik::platform::Spawn(options);
  if (!started.ok()) {
    failure = "cannot start: error " + std::to_string(started.error);
    return -1;
  }
  std::string err;
  const bool loaded =
      ReadUntil(started.process, Stream::kStderr, program.loaded_marker, start + kRunLimit, err);
  const double elapsed = MsSince(start);
  started.process.Terminate(kEndGraceMs);
  if (!loaded) {
    failure = (MsSince(start) >= std::chrono::duration<double, std::milli>(kRunLimit).count()
                   ? "no load within the time limit"
                   : "ended before the page loaded") +
              std::string("; stderr:\n") + Tail(err);
    return -1;
  }
  return elapsed;
}

}  // namespace

int main() {
  if (ondrik::platform::FindExecutableOnPath("Xvfb").empty()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  ondrik::shell::e2e::Xvfb xvfb;
  if (!xvfb.Start()) {
    std::fprintf(stderr, "%s\n", xvfb.Failure().c_str());
    return 1;
  }

  const fs::path work =
      fs::temp_directory_path() /
      ("shell_startup_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
  const fs::path runtime = work / "run";
  fs::create_directories(work / "home");
  fs::create_directories(work / "downloads");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const auto env = EnvironmentWith({{"DISPLAY", xvfb.Display()},
                                    {"HOME", (work / "home").string()},
                                    {"XDG_DOWNLOAD_DIR", (work / "downloads").string()},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"NO_AT_BRIDGE", "1"}});

  const Program programs[2] = {
      {"probe", {SHELL_PROBE_PROGRAM}, "[webview] window main loaded"},
      {"baseline", {SHELL_BASELINE_PROGRAM, SHELL_PROBE_PAGE_DIR}, "[baseline] loaded"},
  };
  std::vector<double> samples[2];
  int failures[2] = {0, 0};
  auto run = [&](int which, int round) {
    std::string why;
    double ms = TimeOneRun(programs[which], env, why);
    if (ms < 0) {
      ++failures[which];
      std::printf("%-8s round %2d  FAILED: %s\n", programs[which].name, round, why.c_str());
    } else if (round > 0) {
      samples[which].push_back(ms);
      std::printf("%-8s round %2d  %8.1f ms\n", programs[which].name, round, ms);
    } else {
      std::printf("%-8s warm-up   %8.1f ms (not counted)\n", programs[which].name, ms);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(kSettle);
  };

  std::printf("spawn to first page load under Xvfb %s, %d runs each, alternating\n",
              xvfb.Display().c_str(), kRuns);
  for (int round = 0; round <= kRuns; ++round) {
    const int first = round % 2;  // alternate which program goes first
    run(first, round);
    run(1 - first, round);
  }

  std::error_code ignored;
  fs::remove_all(work, ignored);

  const double probe = Median(samples[0]);
  const double baseline = Median(samples[1]);
  std::printf("median probe     %8.1f ms (%zu runs)\n", probe, samples[0].size());
  std::printf("median baseline  %8.1f ms (%zu runs)\n", baseline, samples[1].size());
  if (baseline > 0 && !samples[0].empty()) {
    ondrik::bench::ProgramFigures().Info("spawn to first page load, probe/baseline",
                                         ondrik::bench::Single(probe / baseline), "x");
  }
  for (int which = 0; which < 2; ++which) {
    if (failures[which] > 0) {
      std::printf("%-8s %d run(s) failed (reported above, not counted)\n", programs[which].name,
                  failures[which]);
    }
  }
  return samples[0].empty() || samples[1].empty() ? 1 : 0;
}
