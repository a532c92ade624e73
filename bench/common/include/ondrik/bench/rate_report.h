// Google Benchmark programs that compare a case with its baseline: the
// console report as usual, each run's items-per-second rate kept by name,
// and paired rounds of two registered cases (PairedTimeRatio).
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
      // Kept under the function's name and under the run's full name
      // ("BM_X/real_time/threads:16"), which tells members of one family
      // apart.
      for (const std::string& name : {run.run_name.function_name, run.run_name.str()}) {
        if (run.run_type == Run::RT_Aggregate) {
          if (run.aggregate_name == "median") medians_[name] = it->second.value;
        } else {
          singles_[name] = it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate kept for the benchmark function or full run name `name`; 0 when
  // none was.
  double rate(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = singles_.find(name);
    return it == singles_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};

// The items-per-second rate of one run of the registered benchmark whose
// full run name is `name` (a function name, or "BM_X/arg" for a family
// member); 0 when it failed or has no rate. The run is reported on the
// console as usual; the console's context header is shown once per process.
inline double RunOneRate(const std::string& name) {
  class OneRun : public RateCollector {
   public:
    bool ReportContext(const Context& context) override {
      static bool shown = false;
      if (shown) return true;
      shown = true;
      return RateCollector::ReportContext(context);
    }
  };
  OneRun collector;
  std::string spec = "^";
  for (char c : name) {
    // The filter is a regular expression: the name's own characters match
    // themselves.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) spec += '\\';
    spec += c;
  }
  spec += "$";
  benchmark::RunSpecifiedBenchmarks(&collector, spec);
  return collector.rate(name);
}

// Paired rounds of two registered benchmarks (figures.h PairedRatio): each
// round runs `ours` and `base` once, one right after the other, the order
// alternating, and the figure is the median of the per-round ratios of time
// per item, ours over base. A round in which either side has no rate is
// left out; none at all leaves the spread empty (0 rounds).
inline Spread PairedTimeRatio(int rounds, const std::string& ours, const std::string& base) {
  return PairedRatio(
      rounds,
      [&] {
        const double rate = RunOneRate(ours);
        return rate > 0 ? 1.0 / rate : 0.0;
      },
      [&] {
        const double rate = RunOneRate(base);
        return rate > 0 ? 1.0 / rate : 0.0;
      });
}

}  // namespace ondrik::bench

#endif  // ONDRIK_BENCH_RATE_REPORT_H_
