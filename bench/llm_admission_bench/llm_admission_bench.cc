// Acquire + Release through the runtime on 16 threads, against a baseline
// that does the least such a call must do: insert a lease record into a map
// under one mutex and erase it again. Prints both rates and their ratio.
#include <benchmark/benchmark.h>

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

void RunAcquireRelease(benchmark::State& state, llm::LlmRuntime& runtime, const char* model_id) {
  llm::ModelRequest request;
  request.model_id = model_id;
  request.caller_key = "caller_" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto leased = runtime.Acquire(request);
    if (!leased.ok()) {
      state.SkipWithError(leased.error.message.c_str());
      break;
    }
    runtime.Release(leased.value);
  }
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
  for (auto _ : state) {
    const std::string id = "lease_" + std::to_string(next++);
    {
      std::lock_guard<std::mutex> lock(baseline_mutex);
      baseline_leases.emplace(id, 1);
    }
    {
      std::lock_guard<std::mutex> lock(baseline_mutex);
      baseline_leases.erase(id);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RuntimeAcquireRelease)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RawMapBaseline)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RuntimeAcquireReleaseVram)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  figures.AtMost(
      "admission time per item runtime/raw map", kTargetRatio,
      ondrik::bench::PairedTimeRatio(kPairedRounds, "BM_RuntimeAcquireRelease/real_time/threads:16",
                                     "BM_RawMapBaseline/real_time/threads:16"));
  figures.Info("admission with VRAM budget, time per item runtime/raw",
               ondrik::bench::PairedTimeRatio(kPairedRounds,
                                              "BM_RuntimeAcquireReleaseVram/real_time/threads:16",
                                              "BM_RawMapBaseline/real_time/threads:16"),
               "x");
  benchmark::Shutdown();
  return figures.ExitCode();
}
