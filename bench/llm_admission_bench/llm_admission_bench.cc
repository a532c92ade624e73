// Acquire + Release through the runtime on 16 threads, against a baseline
// that does the least such a call must do: insert a lease record into a map
// under one mutex and erase it again. The figures are paired rounds of the
// two cases (median of per-round ratios of time per item). Both sides must
// give back every record they took (leases released, map entries erased),
// or the run fails with exit code 3; --plant-mismatch makes the baseline
// leave one record in its map.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ondrik/bench/rate_report.h"
#include "src/llm_runtime.h"
#include "src/model_manager.h"

namespace llm = vexa::modules::llm;

namespace {

constexpr int kThreads = 16;
constexpr double kTargetRatio = 4.0;
constexpr int kPairedRounds = 10;
constexpr const char* kOneMbModel = "fake-1mb";

llm::LlmRuntimeConfig NeverRefusingConfig(int64_t vram_budget_mb) {
  llm::LlmRuntimeConfig config;
  config.enabled = true;
  config.max_in_flight = 1 << 20;
  config.max_in_flight_per_caller = 1 << 20;
  config.vram_budget_mb = vram_budget_mb;
  return config;
}

std::unique_ptr<llm::LlmRuntime> MakeRuntime(int64_t vram_budget_mb) {
  auto registry = std::make_unique<llm::ModelManager>(nullptr, nullptr, nullptr);
  llm::ModelManifest one_mb;
  one_mb.model_id = kOneMbModel;
  one_mb.predicted_vram_mb = 1;
  registry->RegisterManifest(one_mb);
  return std::make_unique<llm::LlmRuntime>(NeverRefusingConfig(vram_budget_mb),
                                           std::move(registry));
}

llm::LlmRuntime& PlainRuntime() {
  static const std::unique_ptr<llm::LlmRuntime> runtime = MakeRuntime(0);
  return *runtime;
}

llm::LlmRuntime& BudgetRuntime() {
  static const std::unique_ptr<llm::LlmRuntime> runtime = MakeRuntime(int64_t{1} << 40);
  return *runtime;
}

bool planted_mismatch = false;

// Records each side took and gave back over all runs: leases granted and
// released, map entries inserted and erased.
std::atomic<long long> runtime_taken{0};
std::atomic<long long> runtime_returned{0};
std::atomic<long long> baseline_taken{0};
std::atomic<long long> baseline_returned{0};

void RunAcquireRelease(benchmark::State& state, llm::LlmRuntime& runtime, const char* model_id) {
  llm::ModelRequest request;
  request.model_id = model_id;
  request.caller_key = "caller_" + std::to_string(state.thread_index());
  long long taken = 0;
  long long returned = 0;
  for (auto _ : state) {
    auto leased = runtime.Acquire(request);
    if (!leased.ok()) {
      state.SkipWithError(leased.error.message.c_str());
      break;
    }
    ++taken;
    if (runtime.Release(leased.value).ok()) ++returned;
  }
  runtime_taken += taken;
  runtime_returned += returned;
  state.SetItemsProcessed(state.iterations());
}

void BM_RuntimeAcquireRelease(benchmark::State& state) {
  RunAcquireRelease(state, PlainRuntime(), "fake-chat");
}

void BM_RuntimeAcquireReleaseVram(benchmark::State& state) {
  RunAcquireRelease(state, BudgetRuntime(), kOneMbModel);
}

std::mutex baseline_mutex;
std::unordered_map<std::string, int64_t> baseline_leases;

void BM_RawMapBaseline(benchmark::State& state) {
  // Thread-distinct ids so that no two threads touch the same record.
  uint64_t next = static_cast<uint64_t>(state.thread_index()) << 40;
  long long taken = 0;
  long long returned = 0;
  // The planted mismatch takes one record more, once, and keeps it.
  static std::atomic<bool> planted{false};
  if (planted_mismatch && state.thread_index() == 0 && !planted.exchange(true)) {
    std::lock_guard<std::mutex> lock(baseline_mutex);
    if (baseline_leases.emplace("lease_planted", 1).second) ++taken;
  }
  for (auto _ : state) {
    const std::string id = "lease_" + std::to_string(next++);
    {
      std::lock_guard<std::mutex> lock(baseline_mutex);
      if (baseline_leases.emplace(id, 1).second) ++taken;
    }
    {
      std::lock_guard<std::mutex> lock(baseline_mutex);
      returned += static_cast<long long>(baseline_leases.erase(id));
    }
  }
  baseline_taken += taken;
  baseline_returned += returned;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RuntimeAcquireRelease)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RawMapBaseline)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RuntimeAcquireReleaseVram)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The rounds first, then the checks, then the figures: a failed check
  // marks every figure of the run FAILED.
  const ondrik::bench::Spread plain =
      ondrik::bench::PairedTimeRatio(kPairedRounds, "BM_RuntimeAcquireRelease/real_time/threads:16",
                                     "BM_RawMapBaseline/real_time/threads:16");
  const ondrik::bench::Spread budget = ondrik::bench::PairedTimeRatio(
      kPairedRounds, "BM_RuntimeAcquireReleaseVram/real_time/threads:16",
      "BM_RawMapBaseline/real_time/threads:16");
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  // After the rounds neither side may hold a record it took.
  const int held = PlainRuntime().Health().in_flight + BudgetRuntime().Health().in_flight;
  std::size_t left_in_map = 0;
  {
    std::lock_guard<std::mutex> lock(baseline_mutex);
    left_in_map = baseline_leases.size();
  }
  std::printf("records taken and given back: runtime %lld / %lld, raw map %lld / %lld\n",
              runtime_taken.load(), runtime_returned.load(), baseline_taken.load(),
              baseline_returned.load());
  figures.CheckSame("records still held after the rounds, runtime and raw map", held,
                    static_cast<long long>(left_in_map));
  figures.CheckSame("records taken but not given back, runtime and raw map",
                    runtime_taken - runtime_returned, baseline_taken - baseline_returned);
  figures.AtMost("admission time per item runtime/raw map", kTargetRatio, plain);
  figures.Info("admission with VRAM budget, time per item runtime/raw", budget, "x");
  benchmark::Shutdown();
  return figures.ExitCode();
}
