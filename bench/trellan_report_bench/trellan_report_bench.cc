// write_report against the least any report needs: one dump() of the same
// result plus a bounded copy into a 65,536-byte buffer. Prints each ratio
// with its target after the runs.
#include <benchmark/benchmark.h>

#include "ondrik/bench/figures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/json_a2a_task_base.h"

namespace {

using Json = nlohmann::json;

constexpr size_t kBufferSize = 65536;

// About 60 KiB of 100-byte strings: the full report fits at the first rung.
Json FittingResult() {
  Json result = Json::object();
  char key[16];
  for (int i = 0; i < 560; ++i) {
    std::snprintf(key, sizeof key, "k%04d", i);
    result[key] = std::string(100, static_cast<char>('a' + i % 26));
  }
  return result;
}

// About 10 MB of short members that redaction leaves alone: the writer has to
// go down to the omitted-result rung.
Json HugeResult() {
  Json result = Json::object();
  char key[16];
  for (int i = 0; i < 380000; ++i) {
    std::snprintf(key, sizeof key, "m%07d", i);
    result[key] = "value-0123456";
  }
  return result;
}

const Json kRequest = {
    {"context", {{"match", {{"capability_id", "runtime.universal.bench"}}}}},
    {"input", {{"capability_id", "runtime.universal.bench"}, {"params", {{"n", 1}}}}}};

std::map<std::string, double> g_ns_per_op;

void Baseline(benchmark::State& state, const Json& result) {
  std::vector<char> out(kBufferSize);
  for (auto _ : state) {
    const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    const size_t n = std::min(text.size(), kBufferSize - 1);
    std::memcpy(out.data(), text.data(), n);
    std::memset(out.data() + n, 0, kBufferSize - n);
    benchmark::DoNotOptimize(out.data());
  }
}

void Report(benchmark::State& state, const Json& result) {
  std::vector<char> out(kBufferSize);
  for (auto _ : state) {
    JsonA2ATaskBase::write_report(out.data(), 0, true, "ok", kRequest, 0.25, result);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_FittingBaseline(benchmark::State& state) {
  static const Json result = FittingResult();
  Baseline(state, result);
}
void BM_FittingReport(benchmark::State& state) {
  static const Json result = FittingResult();
  Report(state, result);
}
void BM_HugeBaseline(benchmark::State& state) {
  static const Json result = HugeResult();
  Baseline(state, result);
}
void BM_HugeReport(benchmark::State& state) {
  static const Json result = HugeResult();
  Report(state, result);
}

BENCHMARK(BM_FittingBaseline);
BENCHMARK(BM_FittingReport);
BENCHMARK(BM_HugeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HugeReport)->Unit(benchmark::kMillisecond);

// Collects the time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0)
        g_ns_per_op[run.benchmark_name()] = run.GetAdjustedRealTime() * UnitFactor(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  static double UnitFactor(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kSecond:
        return 1e9;
      default:
        return 1.0;
    }
  }
};

void PrintRatio(const char* label, const char* report, const char* baseline, double target) {
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  if (!figures.Check(std::string(label) + ": both measured",
                     g_ns_per_op.count(report) > 0 && g_ns_per_op.count(baseline) > 0)) {
    return;
  }
  figures.AtMost(std::string(label) + " time per report / baseline", target,
                 ondrik::bench::Single(g_ns_per_op[report] / g_ns_per_op[baseline]));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio("60 KiB result (first rung)", "BM_FittingReport", "BM_FittingBaseline", 3);
  PrintRatio("10 MB result (omitted-result rung)", "BM_HugeReport", "BM_HugeBaseline", 4);
  return ondrik::bench::ProgramFigures().ExitCode();
}
