// The cost of running one "process" package, against the least any such run
// must do. Three measurements, interleaved round by round so that machine
// noise hits them alike:
//   A  handle() of the loaded libTrellan.so on a package whose executable is
//      /bin/true (manifest, job folder, context, runner, report);
//   B  a raw posix_spawn of /bin/true and waitpid (the baseline);
//   C  ProcessRuntime::Run alone on the same manifest (no target).
// Before the rounds, A and B must report the same exit of the program (A's
// report code and success, B's exit status), or the run fails with exit
// code 3; --plant-mismatch makes B spawn /bin/false. Prints the medians and
// each round's A against its allowance 1.5 x B + 5 ms of the same round
// (rounds of 5, the median of their ratios), target at most 1.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "src/process_runtime.h"
#include "trellan/itask.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 200;
constexpr double kTargetFactor = 1.5;
constexpr double kTargetSlackMs = 5.0;
constexpr const char* kProgram = "/bin/true";
constexpr const char* kPlantedProgram = "/bin/false";

bool planted_mismatch = false;

using ondrik::bench::Median;
using ondrik::bench::MsSince;

// A temporary capability root with the package "bench.true", a job root,
// and a task of the loaded library configured for them.
class Fixture {
 public:
  Fixture() {
    base_ = fs::temp_directory_path() /
            ("trellan_process_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::path package = base_ / "caps" / "bench.true" / "current";
    fs::create_directories(package);
    std::ofstream(package / "cap.manifest.json") << ManifestJson().dump();
    library_ = ::dlopen(TRELLAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    auto create = reinterpret_cast<ITask* (*)()>(::dlsym(library_, "create_task"));
    destroy_ = reinterpret_cast<void (*)(ITask*)>(::dlsym(library_, "destroy_task"));
    if (create == nullptr || destroy_ == nullptr) return;
    task_ = create();
    nlohmann::json config = {
        {"worker", {{"caps", {{"root", (base_ / "caps").string()}}}}},
        {"extra",
         {{"runtime",
           {{"workspace_root", (base_ / "jobs").string()}, {"allowed_bins", {"true"}}}}}}};
    if (task_ != nullptr && !task_->init(config.dump().c_str())) task_ = nullptr;
  }
  ~Fixture() {
    if (task_ != nullptr) destroy_(task_);
    if (library_ != nullptr) ::dlclose(library_);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  static nlohmann::json ManifestJson() {
    return {{"id", "bench"},
            {"capability_id", "bench.true"},
            {"runtime", {{"kind", "process"}, {"executable", kProgram}}}};
  }

  bool ok() const { return task_ != nullptr; }
  ITask* task() { return task_; }
  const fs::path& base() const { return base_; }

 private:
  fs::path base_;
  void* library_ = nullptr;
  void (*destroy_)(ITask*) = nullptr;
  ITask* task_ = nullptr;
};

bool RunThroughPlugin(ITask* task, std::vector<char>& out) {
  static const std::string request =
      nlohmann::json({{"input", {{"capability_id", "bench.true"}}}}).dump();
  return task->handle(request.c_str(), out.data()) == 0;
}

// The exit status of one raw spawn of the program (with the planted
// mismatch, of another one); -1 when it did not start or exit.
int RawSpawn() {
  const char* program = planted_mismatch ? kPlantedProgram : kProgram;
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One run of each side: both must report the same exit of the program.
void CheckSameExit(ITask* task, std::vector<char>& out) {
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  const bool handled = RunThroughPlugin(task, out);
  const nlohmann::json report = nlohmann::json::parse(out.data(), nullptr, false);
  const bool reported = report.is_object() && report.contains("code") && report.contains("context");
  if (!figures.Check("handle() wrote a report", handled && reported)) return;
  const int raw = RawSpawn();
  const bool ours_success = report["context"]["execution"].value("success", false);
  figures.CheckSame("exit code of the program", report["code"].get<long long>(), raw);
  figures.CheckSame("the program succeeded (1) or not (0)", ours_success ? 1 : 0, raw == 0 ? 1 : 0);
}

bool RunRuntimeAlone(urt::ProcessRuntime& runtime, const urt::CapManifest& manifest,
                     const urt::ExecutionContext& context) {
  return runtime.Run(manifest, context).success;
}

struct Medians {
  double plugin_ms = 0, raw_ms = 0, runtime_ms = 0;
  bool measured = false;
};
Medians medians;
std::vector<double> per_round_a, per_round_b;  // each round of A and of B, in turn

void BM_ProcessPackageInterleaved(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ok()) {
    state.SkipWithError("cannot load or configure libTrellan.so");
    return;
  }
  urt::RuntimeOptions options;
  options.allowed_bins = {"true"};
  urt::ProcessRuntime runtime(options);
  urt::CapManifest manifest;
  manifest.kind = urt::RuntimeKind::kProcess;
  manifest.capability_id = "bench.true";
  manifest.runtime = Fixture::ManifestJson()["runtime"];
  manifest.document = Fixture::ManifestJson();
  urt::ExecutionContext context;
  context.cap_root = (fixture.base() / "caps" / "bench.true" / "current").string();
  context.workspace = (fixture.base() / "jobs").string();

  std::vector<char> out(kTaskOutBufferSize);
  CheckSameExit(fixture.task(), out);
  std::vector<double> a, b, c;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Clock::time_point start = Clock::now();
      bool ok_a = RunThroughPlugin(fixture.task(), out);
      a.push_back(MsSince(start));
      start = Clock::now();
      bool ok_b = RawSpawn() >= 0;
      b.push_back(MsSince(start));
      start = Clock::now();
      bool ok_c = RunRuntimeAlone(runtime, manifest, context);
      c.push_back(MsSince(start));
      if (!ok_a || !ok_b || !ok_c) {
        state.SkipWithError(!ok_a ? out.data() : "a run failed");
        return;
      }
    }
  }
  medians = {Median(a), Median(b), Median(c), true};
  per_round_a = a;
  per_round_b = b;
  state.counters["A_plugin_ms"] = medians.plugin_ms;
  state.counters["B_raw_ms"] = medians.raw_ms;
  state.counters["C_runtime_ms"] = medians.runtime_ms;
}

BENCHMARK(BM_ProcessPackageInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!medians.measured) return 1;
  std::printf("\n%d interleaved rounds, medians:\n", kRounds);
  std::printf("  A handle() on a /bin/true package   %8.3f ms\n", medians.plugin_ms);
  std::printf("  B raw posix_spawn + waitpid         %8.3f ms\n", medians.raw_ms);
  std::printf("  C ProcessRuntime::Run alone         %8.3f ms (no target)\n", medians.runtime_ms);
  // Each round's A against its allowance (factor x B + slack) in the same
  // round; rounds of 5 give the spread.
  std::vector<double> allowance;
  for (double raw : per_round_b) allowance.push_back(kTargetFactor * raw + kTargetSlackMs);
  ondrik::bench::ProgramFigures().AtMost(
      "handle() / (" + std::to_string(kTargetFactor).substr(0, 3) + " x raw spawn + " +
          std::to_string(static_cast<int>(kTargetSlackMs)) + " ms)",
      1.0, ondrik::bench::RoundRatios(per_round_a, allowance, 5));
  return ondrik::bench::ProgramFigures().ExitCode();
}
