// Start-up of the desktop shell, from spawning the program to the first
// finished load of its page, under an X server of our own (Xvfb):
//   probe     quarn_desktop_probe, which reports "[webview] window main loaded"
//   baseline  shell_startup_baseline on the same page bytes, which reports
//             "[baseline] loaded"
// Both run in the same fresh home and runtime folders, and are timed in
// paired rounds (one untimed warm-up run each first): each round runs both,
// the order alternating, so that disk caches and machine noise hit them
// alike, and the figure is the median of the per-round ratios probe /
// baseline, for information. Each run has a time limit. Prints every sample
// and both medians. A run that shows no page within the limit (with the
// program's stderr, where the shell says after 10 s what its page still
// waits for) is reported and its round run again, at most three times in
// all; a figure still short of rounds fails.
// In the warm-up, both must have loaded index.html and the baseline must
// have served the bytes of the probe's page folder (the folder the probe
// serves), or the run fails with exit code 3; --plant-mismatch gives the
// baseline a copy of the page with one byte of index.html changed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
constexpr int kSpareRounds = 3;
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
// with the reason in `failure`; the program's stderr up to the load line is
// kept in `err`. The program is ended in every case.
double TimeOneRun(const Program& program, const std::vector<std::string>& env, std::string& failure,
                  std::string& err) {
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
  err.clear();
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

// The 64-bit FNV-1a digest of `bytes`, as the baseline prints it.
std::string DigestText(const std::string& bytes) {
  std::uint64_t digest = 1469598103934665603ULL;
  for (char c : bytes) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The lines of `text` that start with `head`, each without it.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& head) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(head);
    if (at != std::string::npos) lines.push_back(line.substr(at + head.size()));
  }
  return lines;
}

// The document a loaded URI names: its last path segment without query or
// fragment, "index.html" for a folder.
std::string DocumentOf(std::string uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  const std::size_t slash = uri.rfind('/');
  const std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
  return name.empty() ? "index.html" : name;
}

// A copy of the page folder with one byte of index.html changed: the
// baseline's page with the planted mismatch.
fs::path PlantedPage(const fs::path& work) {
  const fs::path folder = work / "planted-page";
  fs::create_directories(folder);
  for (const auto& item : fs::directory_iterator(SHELL_PROBE_PAGE_DIR)) {
    if (item.is_regular_file()) fs::copy_file(item.path(), folder / item.path().filename());
  }
  std::string index = FileBytes(folder / "index.html");
  const std::size_t title = index.find("<title>");
  const std::size_t at = title == std::string::npos ? 0 : title + 7;
  if (!index.empty()) index[at] = index[at] == 'X' ? 'Y' : 'X';
  std::ofstream(folder / "index.html", std::ios::binary | std::ios::trunc) << index;
  return folder;
}

// The checks on the warm-up runs: both loaded index.html, and the baseline
// served the bytes of the probe's page folder.
void CheckSamePage(ondrik::bench::Figures& figures, const std::string& probe_err,
                   const std::string& baseline_err) {
  const std::vector<std::string> probe_loaded =
      LinesAfter(probe_err, "[webview] window main loaded ");
  const std::vector<std::string> baseline_loaded = LinesAfter(baseline_err, "[baseline] loaded ");
  if (!figures.Check("both programs loaded a page in the warm-up",
                     !probe_loaded.empty() && !baseline_loaded.empty())) {
    return;
  }
  std::printf("probe loaded %s, baseline loaded %s\n", probe_loaded[0].c_str(),
              baseline_loaded[0].c_str());
  figures.Check("both loaded index.html", DocumentOf(probe_loaded[0]) == "index.html" &&
                                              DocumentOf(baseline_loaded[0]) == "index.html");
  const std::vector<std::string> served = LinesAfter(baseline_err, "[baseline] served ");
  bool index_served = false;
  int same = 0;
  for (const std::string& line : served) {
    std::istringstream fields(line);
    std::string name, digest;
    std::size_t bytes = 0;
    fields >> name >> bytes >> digest;
    index_served = index_served || name == "index.html";
    const std::string expected = FileBytes(fs::path(SHELL_PROBE_PAGE_DIR) / name);
    if (expected.size() == bytes && DigestText(expected) == digest) {
      ++same;
    } else {
      std::printf("baseline served %s, the probe's page has %zu bytes %s\n", line.c_str(),
                  expected.size(), DigestText(expected).c_str());
    }
  }
  figures.Check("the baseline served index.html", index_served);
  figures.CheckSame("files served with the probe page's bytes, of all served", same,
                    static_cast<long long>(served.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s [--plant-mismatch]\n", argv[0]);
    return 2;
  }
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

  const std::string baseline_page =
      planted_mismatch ? PlantedPage(work).string() : std::string(SHELL_PROBE_PAGE_DIR);
  const Program programs[2] = {
      {"probe", {SHELL_PROBE_PROGRAM}, "[webview] window main loaded"},
      {"baseline", {SHELL_BASELINE_PROGRAM, baseline_page}, "[baseline] loaded"},
  };
  std::vector<double> samples[2];
  int failures[2] = {0, 0};
  std::string warm_up_err[2];
  // One run of `which`; its milliseconds, 0 when it failed.
  auto run = [&](int which, int round) {
    std::string why;
    std::string err;
    double ms = TimeOneRun(programs[which], env, why, err);
    if (ms < 0) {
      ++failures[which];
      std::printf("%-8s round %2d  FAILED: %s\n", programs[which].name, round, why.c_str());
      ms = 0;
    } else if (round > 0) {
      samples[which].push_back(ms);
      std::printf("%-8s round %2d  %8.1f ms\n", programs[which].name, round, ms);
    } else {
      warm_up_err[which] = err;
      std::printf("%-8s warm-up   %8.1f ms (not counted)\n", programs[which].name, ms);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(kSettle);
    return ms;
  };

  std::printf("spawn to first page load under Xvfb %s, %d runs each, alternating\n",
              xvfb.Display().c_str(), kRuns);
  run(0, 0);
  run(1, 0);
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  CheckSamePage(figures, warm_up_err[0], warm_up_err[1]);
  // Paired rounds, the order alternating; a round in which a run failed
  // is reported and run again, at most kSpareRounds times in all.
  std::vector<double> ratios;
  bool probe_first = true;
  for (int round = 1; static_cast<int>(ratios.size()) < kRuns && round <= kRuns + kSpareRounds;
       ++round) {
    double probe_ms = 0;
    double baseline_ms = 0;
    ondrik::bench::RunPaired(
        probe_first, [&] { probe_ms = run(0, round); }, [&] { baseline_ms = run(1, round); });
    if (probe_ms > 0 && baseline_ms > 0) ratios.push_back(probe_ms / baseline_ms);
  }
  ondrik::bench::Spread measured = ondrik::bench::SpreadOf(ratios);
  measured.missing = kRuns - measured.rounds;

  std::error_code ignored;
  fs::remove_all(work, ignored);

  std::printf("median probe     %8.1f ms (%zu runs)\n", Median(samples[0]), samples[0].size());
  std::printf("median baseline  %8.1f ms (%zu runs)\n", Median(samples[1]), samples[1].size());
  for (int which = 0; which < 2; ++which) {
    if (failures[which] > 0) {
      std::printf("%-8s %d run(s) failed (reported above)\n", programs[which].name,
                  failures[which]);
    }
  }
  figures.Info("spawn to first page load, probe/baseline", measured, "x");
  return figures.ExitCode();
}
