// The cost of one run of a cached "native_dll" package, against the least
// any such run must do:
//   A  NativeDllRuntime::Run on a package whose library is already cached
//      (manifest readings, cache look-up, entry resolution, the call,
//      output handling);
//   B  a raw loop calling the same resolved urt_execute with the same work:
//      two zero-filled buffers, the parameters dumped, strnlen and
//      json::parse of the output (the baseline);
//   C  RenderArgv of the worked nine-item argv example (no target).
// Prints the time per call, A/B and whether A <= 1.5 x B.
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

void BM_RawEntry(benchmark::State& state) {
  Package package;
  ondrik::platform::LibraryHandle library = ondrik::platform::OpenLibrary(package.library());
  auto entry =
      reinterpret_cast<urt_execute_fn>(ondrik::platform::FindLibrarySymbol(library, "urt_execute"));
  if (entry == nullptr) {
    state.SkipWithError("cannot load the package library");
    return;
  }
  const urt::ExecutionContext& context = package.context();
  for (auto _ : state) {
    std::vector<char> out(URT_NATIVE_OUT_SIZE, '\0');
    std::vector<char> err(URT_NATIVE_ERR_SIZE, '\0');
    const std::string params = context.params.dump();
    const int32_t rc = entry(context.action.c_str(), params.c_str(), out.data(), out.size(),
                             err.data(), err.size());
    Json result = Json::parse(std::string(out.data(), strnlen(out.data(), out.size())));
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  ondrik::platform::CloseLibrary(library);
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

BENCHMARK(BM_RuntimeRun)->Repetitions(5);
BENCHMARK(BM_RawEntry)->Repetitions(5);
BENCHMARK(BM_RenderArgvExample)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double runtime = collector.rate("BM_RuntimeRun");
  const double raw = collector.rate("BM_RawEntry");
  const double render = collector.rate("BM_RenderArgvExample");
  std::printf("\nmedians of 5 repetitions:\n");
  if (runtime > 0)
    std::printf("  A NativeDllRuntime::Run, cached package  %8.3f us/call\n", 1e6 / runtime);
  if (raw > 0) std::printf("  B raw urt_execute loop, same work       %8.3f us/call\n", 1e6 / raw);
  if (render > 0)
    std::printf("  C RenderArgv, nine-item example        %8.3f us/call (no target)\n",
                1e6 / render);
  ondrik::bench::PrintTargetRatio("native run", "runtime", runtime, "raw entry", raw, "calls/s",
                                  kTargetRatio);
  return runtime > 0 && raw > 0 ? ondrik::bench::ProgramFigures().ExitCode() : 1;
}
