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

#include "ondrik/bench/figures.h"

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

// PrintTargetRatio's target for a ratio shown for information only.
constexpr double kNoTarget = 1e6;

// Prints "<what>: <ours_label> <ours> <unit>, <base_label> <base> <unit>"
// and the figure line (figures.h) of the ratio <base/ours> against the
// target "<= <target>x", for the program named by the process; the ratio is
// the time per item of ours over that of the baseline. A rate that is not
// known (0 or less) makes the figure FAILED. The two rates come from
// separate Google Benchmark runs, so the figure is one run without spread.
// A target of kNoTarget or more stands for "none": the ratio is shown for
// information.
inline void PrintTargetRatio(const char* what, const char* ours_label, double ours,
                             const char* base_label, double base, const char* unit, double target) {
  Figures& figures = ProgramFigures();
  std::printf("%s: %s %.0f %s, %s %.0f %s\n", what, ours_label, ours, unit, base_label, base, unit);
  if (!figures.Check(std::string(what) + ": both rates measured", ours > 0 && base > 0)) return;
  const std::string figure = std::string(what) + " time per item " + ours_label + "/" + base_label;
  if (target >= kNoTarget) {
    figures.Info(figure, Single(base / ours), "x");
    return;
  }
  figures.AtMost(figure, target, Single(base / ours));
}

}  // namespace ondrik::bench

#endif  // ONDRIK_BENCH_RATE_REPORT_H_
