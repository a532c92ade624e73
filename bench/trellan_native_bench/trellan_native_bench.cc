// The cost of one run of a cached "native_dll" package, against the least
// any such run must do:
//   A  NativeDllRuntime::Run on a package whose library is already cached
//      (manifest readings, cache look-up, entry resolution, the call,
//      output handling);
//   B  a raw loop calling the same resolved urt_execute with the same work:
//      two zero-filled buffers, the parameters dumped, strnlen and
//      json::parse of the output (the baseline);
//   C  RenderArgv of the worked nine-item argv example (no target).
// The entry answers a sum of the bytes of the action and parameters it was
// handed; both sides must read the same answer from it, or the run fails
// with exit code 3 (--plant-mismatch makes the raw loop pass n = 2 instead
// of 1). The figure A/B comes from paired rounds: one Google Benchmark run
// of each side back to back, the order alternating, and the median of the
// per-round ratios of time per call (target at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "argv_example.h"
#include "ondrik/bench/rate_report.h"
#include "ondrik/platform/dynlib.h"
#include "src/invocation_templates.h"
#include "src/native_dll_runtime.h"
#include "trellan/urt_native.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr double kTargetRatio = 1.5;
constexpr int kPairedRounds = 10;

bool planted_mismatch = false;

// A package folder holding a copy of the benchmark's library.
class Package {
 public:
  Package() {
    root_ = fs::temp_directory_path() /
            ("trellan_native_bench_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_);
    fs::copy_file(BENCH_ENTRY_LIBRARY, root_ / "entry.so");
    manifest_.id = "bench";
    manifest_.version = "1.0";
    manifest_.capability_id = "bench.native";
    manifest_.kind = urt::RuntimeKind::kNativeDll;
    manifest_.runtime = {{"kind", "native_dll"}, {"library", "entry.so"}};
    context_.cap_root = root_.string();
    context_.action = "run";
    context_.params = {{"mode", "ok"}, {"n", 1}, {"name", "bench"}};
  }
  ~Package() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const urt::CapManifest& manifest() const { return manifest_; }
  const urt::ExecutionContext& context() const { return context_; }
  // The parameters the raw loop passes: those of the context, or with the
  // planted mismatch one number changed.
  Json raw_params() const {
    Json params = context_.params;
    if (planted_mismatch) params["n"] = 2;
    return params;
  }
  std::string library() const { return (root_ / "entry.so").string(); }

 private:
  fs::path root_;
  urt::CapManifest manifest_;
  urt::ExecutionContext context_;
};

void BM_RuntimeRun(benchmark::State& state) {
  Package package;
  urt::NativeDllRuntime runtime{urt::RuntimeOptions{}};
  if (!runtime.Run(package.manifest(), package.context()).success) {
    state.SkipWithError("the package does not run");
    return;
  }
  for (auto _ : state) {
    urt::ExecutionResult result = runtime.Run(package.manifest(), package.context());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

// One raw call: the buffers, the parameters dumped, the call and the
// output parsed; the parsed output.
Json RawCall(urt_execute_fn entry, const std::string& action, const Json& params_json) {
  std::vector<char> out(URT_NATIVE_OUT_SIZE, '\0');
  std::vector<char> err(URT_NATIVE_ERR_SIZE, '\0');
  const std::string params = params_json.dump();
  const int32_t rc =
      entry(action.c_str(), params.c_str(), out.data(), out.size(), err.data(), err.size());
  benchmark::DoNotOptimize(rc);
  return Json::parse(std::string(out.data(), strnlen(out.data(), out.size())));
}

// The package library opened directly and its entry resolved once.
class RawLibrary {
 public:
  explicit RawLibrary(const Package& package)
      : library_(ondrik::platform::OpenLibrary(package.library())),
        entry_(reinterpret_cast<urt_execute_fn>(
            ondrik::platform::FindLibrarySymbol(library_, "urt_execute"))) {}
  ~RawLibrary() { ondrik::platform::CloseLibrary(library_); }
  RawLibrary(const RawLibrary&) = delete;
  RawLibrary& operator=(const RawLibrary&) = delete;
  urt_execute_fn entry() const { return entry_; }

 private:
  ondrik::platform::LibraryHandle library_;
  urt_execute_fn entry_;
};

void BM_RawEntry(benchmark::State& state) {
  Package package;
  RawLibrary library(package);
  if (library.entry() == nullptr) {
    state.SkipWithError("cannot load the package library");
    return;
  }
  const Json params = package.raw_params();
  for (auto _ : state) {
    Json result = RawCall(library.entry(), package.context().action, params);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RenderArgvExample(benchmark::State& state) {
  const urt::SlotTable slots = trellan_test::ExampleSlots();
  const Json invoke = trellan_test::ExampleInvoke();
  const Json params = Json::object();
  for (auto _ : state) {
    std::vector<std::string> argv = {"/usr/bin/prog"};
    std::string error;
    const bool ok = urt::RenderArgv(invoke, slots, params, argv, &error);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(argv);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RuntimeRun);
BENCHMARK(BM_RawEntry);
BENCHMARK(BM_RenderArgvExample);

// One call of each side: both must have read the same answer of the entry.
void CheckSameAnswer(ondrik::bench::Figures& figures) {
  Package package;
  urt::NativeDllRuntime runtime{urt::RuntimeOptions{}};
  const urt::ExecutionResult ours = runtime.Run(package.manifest(), package.context());
  RawLibrary library(package);
  if (!figures.Check("the runtime ran the package", ours.success) ||
      !figures.Check("the raw loop resolved the entry", library.entry() != nullptr)) {
    return;
  }
  const Json base = RawCall(library.entry(), package.context().action, package.raw_params());
  figures.CheckSame("bytes of action and parameters the entry saw", ours.result.value("seen", -1),
                    base.value("seen", -1));
  figures.Check("the same output read", ours.result == base);
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  CheckSameAnswer(figures);
  const ondrik::bench::Spread native =
      ondrik::bench::PairedTimeRatio(kPairedRounds, "BM_RuntimeRun", "BM_RawEntry");
  const double render = ondrik::bench::RunOneRate("BM_RenderArgvExample");
  benchmark::Shutdown();
  if (render > 0) {
    std::printf("\nC RenderArgv, nine-item example: %.3f us/call (no target)\n", 1e6 / render);
  }
  figures.AtMost("native run time per item runtime/raw entry", kTargetRatio, native);
  return figures.ExitCode();
}
