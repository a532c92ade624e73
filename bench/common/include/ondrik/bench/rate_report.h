// The summary of a Google Benchmark program that compares a case with its
// baseline: the console report as usual, each run's items-per-second rate
// kept by function name, and the line that sets their ratio against a target.
#ifndef ONDRIK_BENCH_RATE_REPORT_H_
#define ONDRIK_BENCH_RATE_REPORT_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ondrik::bench {

// Prints every run to the console and keeps the items-per-second figure of
// each run that has one and did not fail: the median when runs are repeated
// (the other aggregates, such as the standard deviation, are not rates),
// otherwise the last run of a name.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = it->second.value;
      } else {
        singles_[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate kept for the benchmark function `name`; 0 when none was.
  double rate(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = singles_.find(name);
    return it == singles_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};

// Prints "<what>: <ours_label> <ours> <unit>, <base_label> <base> <unit>,
// ratio <base/ours>x (target <= <target>x): within target|above target" when
// both rates are known (above 0); the ratio is the time per item of ours over
// that of the baseline.
inline void PrintTargetRatio(const char* what, const char* ours_label, double ours,
                             const char* base_label, double base, const char* unit, double target) {
  if (ours <= 0 || base <= 0) return;
  const double ratio = base / ours;
  std::printf("%s: %s %.0f %s, %s %.0f %s, ratio %.2fx (target <= %.1fx): %s\n", what, ours_label,
              ours, unit, base_label, base, unit, ratio, target,
              ratio <= target ? "within target" : "above target");
}

}  // namespace ondrik::bench

#endif  // ONDRIK_BENCH_RATE_REPORT_H_
