// write_report against the least any report needs: one dump() of the same
// result plus a bounded copy into a 65,536-byte buffer. Before the figures,
// both sides must have worked on the same result: the report's result
// member (60 KiB case) is the baseline's text, and the baseline's buffer
// holds the start of the dump of the result the report was given (10 MB
// case, whose report omits the result); else the run fails with exit code
// 3 (--plant-mismatch changes one member of the baseline's result). Each
// figure comes from paired rounds: one Google Benchmark run of each side
// back to back, the order alternating, and the median of the per-round
// ratios of time per report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/rate_report.h"
#include "src/json_a2a_task_base.h"

namespace {

using Json = nlohmann::json;

constexpr size_t kBufferSize = 65536;
constexpr int kPairedRounds = 10;

bool planted_mismatch = false;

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

// The result the baseline works on: the same, or with the planted mismatch
// its first member changed by one byte.
Json BaselineResult(Json result) {
  if (planted_mismatch) {
    std::string& first = result.begin()->get_ref<std::string&>();
    first.back() = first.back() == 'z' ? 'y' : 'z';
  }
  return result;
}

const Json& Fitting() {
  static const Json result = FittingResult();
  return result;
}
const Json& FittingForBaseline() {
  static const Json result = BaselineResult(Fitting());
  return result;
}
const Json& Huge() {
  static const Json result = HugeResult();
  return result;
}
const Json& HugeForBaseline() {
  static const Json result = BaselineResult(Huge());
  return result;
}

const Json kRequest = {
    {"context", {{"match", {{"capability_id", "runtime.universal.bench"}}}}},
    {"input", {{"capability_id", "runtime.universal.bench"}, {"params", {{"n", 1}}}}}};

void BaselineOnce(const Json& result, std::vector<char>& out) {
  const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  const size_t n = std::min(text.size(), kBufferSize - 1);
  std::memcpy(out.data(), text.data(), n);
  std::memset(out.data() + n, 0, kBufferSize - n);
}

void ReportOnce(const Json& result, std::vector<char>& out) {
  JsonA2ATaskBase::write_report(out.data(), 0, true, "ok", kRequest, 0.25, result);
}

void Baseline(benchmark::State& state, const Json& result) {
  std::vector<char> out(kBufferSize);
  for (auto _ : state) {
    BaselineOnce(result, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void Report(benchmark::State& state, const Json& result) {
  std::vector<char> out(kBufferSize);
  for (auto _ : state) {
    ReportOnce(result, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FittingBaseline(benchmark::State& state) { Baseline(state, FittingForBaseline()); }
void BM_FittingReport(benchmark::State& state) { Report(state, Fitting()); }
void BM_HugeBaseline(benchmark::State& state) { Baseline(state, HugeForBaseline()); }
void BM_HugeReport(benchmark::State& state) { Report(state, Huge()); }

BENCHMARK(BM_FittingBaseline);
BENCHMARK(BM_FittingReport);
BENCHMARK(BM_HugeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HugeReport)->Unit(benchmark::kMillisecond);

// The text in a zero-filled buffer, up to its first zero byte.
std::string BufferText(const std::vector<char>& out) {
  return std::string(out.data(), strnlen(out.data(), out.size()));
}

// One report and one baseline copy of each result: the checks that both
// worked on the same result.
void CheckSameResult(ondrik::bench::Figures& figures) {
  std::vector<char> report(kBufferSize);
  std::vector<char> base(kBufferSize);

  ReportOnce(Fitting(), report);
  BaselineOnce(FittingForBaseline(), base);
  const Json fitting = Json::parse(BufferText(report), nullptr, false);
  const std::string reported =
      fitting.is_object() && fitting.contains("result")
          ? fitting["result"].dump(-1, ' ', false, Json::error_handler_t::replace)
          : std::string();
  const std::string copied = BufferText(base);
  figures.CheckSame("60 KiB: bytes of the result reported and copied",
                    static_cast<long long>(reported.size()), static_cast<long long>(copied.size()));
  figures.Check("60 KiB: the report's result is the baseline's text", reported == copied);

  ReportOnce(Huge(), report);
  BaselineOnce(HugeForBaseline(), base);
  const Json huge = Json::parse(BufferText(report), nullptr, false);
  figures.Check("10 MB: the report omits the result",
                huge.is_object() && huge.contains("result") &&
                    huge["result"].value("_result_omitted", false));
  const std::string dumped = Huge().dump(-1, ' ', false, Json::error_handler_t::replace);
  figures.Check("10 MB: the baseline copied the start of the reported result",
                BufferText(base) == dumped.substr(0, kBufferSize - 1));
}

void PairedFigure(const char* label, const char* report, const char* baseline, double target) {
  ondrik::bench::ProgramFigures().AtMost(
      std::string(label) + " time per report / baseline", target,
      ondrik::bench::PairedTimeRatio(kPairedRounds, report, baseline));
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  CheckSameResult(figures);
  PairedFigure("60 KiB result (first rung)", "BM_FittingReport", "BM_FittingBaseline", 3);
  PairedFigure("10 MB result (omitted-result rung)", "BM_HugeReport", "BM_HugeBaseline", 4);
  benchmark::Shutdown();
  return figures.ExitCode();
}
