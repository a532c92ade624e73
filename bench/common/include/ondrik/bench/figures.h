// What every two-sided benchmark reports: checks that its two sides did the
// same work, and one verdict line per figure in the form scripts/bench.sh
// collects into its table:
//
//   figure | <benchmark> | <figure> | <target> | <median> | <spread> | <met>
//
// <met> is "yes", "no", "info" (no target) or "FAILED" (a check failed: the
// figure measures nothing). A run with a failed check exits non-zero. With
// ONDRIK_BENCH_INFO_SUFFIX set (scripts/bench.sh sets " (disk)" for the
// second run of a disk-bound benchmark), every figure name gets that suffix
// and a figure with a target is shown for information only.
#ifndef ONDRIK_BENCH_FIGURES_H_
#define ONDRIK_BENCH_FIGURES_H_

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ondrik/bench/samples.h"

namespace ondrik::bench {

// The median and the range of a set of per-round figures.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
  int rounds = 0;
  // Rounds in which a side measured nothing (a failed run): such a figure
  // is FAILED, as is one with no rounds at all.
  int missing = 0;
};

inline Spread SpreadOf(const std::vector<double>& values) {
  Spread spread;
  if (values.empty()) return spread;
  spread.median = Median(values);
  spread.low = values[0];
  spread.high = values[0];
  for (double v : values) {
    if (v < spread.low) spread.low = v;
    if (v > spread.high) spread.high = v;
  }
  spread.rounds = static_cast<int>(values.size());
  return spread;
}

// One figure measured once (no rounds to spread over).
inline Spread Single(double value) { return Spread{value, value, value, 1}; }

// Paired rounds: `rounds` times, runs `ours` and `base` back to back, the
// order alternating from round to round, and takes the ratio of what the two
// returned in that round (ours / base). Each side returns its measure of one
// round (a time or a rate; the caller names which ratio it wants). A load
// change on a shared machine then moves both sides of a round alike, and
// the median of the per-round ratios holds where a ratio of two separate
// runs would not.
template <typename Ours, typename Base>
Spread PairedRatio(int rounds, Ours&& ours, Base&& base) {
  std::vector<double> ratios;
  bool ours_first = true;
  for (int round = 0; round < rounds; ++round) {
    double a = 0;
    double b = 0;
    RunPaired(
        ours_first, [&] { a = ours(); }, [&] { b = base(); });
    if (a > 0 && b > 0) ratios.push_back(a / b);
  }
  Spread spread = SpreadOf(ratios);
  spread.missing = rounds - spread.rounds;
  return spread;
}

// Per-round ratios of samples that were taken in pairs, one of each side
// per step with alternating order (RunPaired): the samples are cut into
// rounds of `per_round` steps, and each round's ratio is the sum of ours
// over the sum of the baseline's. For times, a ratio above 1 means ours is
// slower; for rates, the caller passes them the other way round.
inline Spread RoundRatios(const std::vector<double>& ours, const std::vector<double>& base,
                          std::size_t per_round) {
  std::vector<double> ratios;
  const std::size_t steps = ours.size() < base.size() ? ours.size() : base.size();
  if (per_round == 0) per_round = 1;
  for (std::size_t start = 0; start + per_round <= steps; start += per_round) {
    double a = 0;
    double b = 0;
    for (std::size_t i = start; i < start + per_round; ++i) {
      a += ours[i];
      b += base[i];
    }
    if (b > 0) ratios.push_back(a / b);
  }
  return SpreadOf(ratios);
}

// Whether the run asks for a planted mismatch (--plant-mismatch, or
// ONDRIK_BENCH_PLANT_MISMATCH=1 in the environment): the baseline then does
// slightly different work on purpose, so that each check can be seen to
// fail. The flag is removed from argv.
inline bool TakePlantMismatch(int& argc, char** argv) {
  bool plant = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plant-mismatch") == 0) {
      plant = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[kept] = nullptr;  // argv has argc + 1 slots and kept <= argc
  const char* env = std::getenv("ONDRIK_BENCH_PLANT_MISMATCH");
  return plant || (env != nullptr && std::strcmp(env, "1") == 0);
}

// The figures and checks of one benchmark program.
class Figures {
 public:
  explicit Figures(std::string benchmark) : benchmark_(std::move(benchmark)) {
    if (const char* suffix = std::getenv("ONDRIK_BENCH_INFO_SUFFIX")) info_suffix_ = suffix;
  }

  // Records whether both sides did the same work; when they did not, prints
  // `what` with both sides' counts and marks the run failed.
  bool CheckSame(const std::string& what, long long ours, long long base) {
    if (ours == base) return true;
    failed_ = true;
    if (!reported_.insert(what).second) return false;  // shown once per check
    std::fprintf(stderr, "[%s] check failed: %s: ours %lld, baseline %lld\n", benchmark_.c_str(),
                 what.c_str(), ours, base);
    Line("check: " + what, "same work", Number(static_cast<double>(ours)),
         "baseline " + Number(static_cast<double>(base)), "FAILED");
    return false;
  }

  // A check without counts: `held` false marks the run failed.
  bool Check(const std::string& what, bool held) {
    if (held) return true;
    failed_ = true;
    if (!reported_.insert(what).second) return false;
    std::fprintf(stderr, "[%s] check failed: %s\n", benchmark_.c_str(), what.c_str());
    Line("check: " + what, "holds", "no", "-", "FAILED");
    return false;
  }

  // A figure whose target is at least `target`.
  bool AtLeast(const std::string& figure, double target, const Spread& measured,
               const std::string& unit = "x") {
    return Verdict(figure, ">= " + Number(target) + unit, measured, unit,
                   measured.median >= target);
  }

  // A figure whose target is at most `target`.
  bool AtMost(const std::string& figure, double target, const Spread& measured,
              const std::string& unit = "x") {
    return Verdict(figure, "<= " + Number(target) + unit, measured, unit,
                   measured.median <= target);
  }

  // A figure shown for information (no target).
  void Info(const std::string& figure, const Spread& measured, const std::string& unit) {
    Measured(figure, measured);
    if (failed_) {
      Line(figure, "-", Number(measured.median) + unit, SpreadText(measured, unit), "FAILED");
      return;
    }
    Line(figure, "-", Number(measured.median) + unit, SpreadText(measured, unit), "info");
  }

  bool failed() const { return failed_; }

  // The program's exit code: 0, or 3 once a check has failed.
  int ExitCode() const { return failed_ ? 3 : 0; }

 private:
  // A figure without rounds, or with rounds a side did not measure, fails
  // the run.
  void Measured(const std::string& figure, const Spread& measured) {
    if (measured.rounds == 0 || measured.missing > 0) {
      Check(figure + ": every round measured both sides (" + std::to_string(measured.missing) +
                " of " + std::to_string(measured.rounds + measured.missing) + " not)",
            false);
    }
  }

  static std::string Number(double value) {
    char text[64];
    const double magnitude = value < 0 ? -value : value;
    if (magnitude >= 1000 ||
        (value == static_cast<double>(static_cast<long long>(value)) && magnitude < 1e15)) {
      std::snprintf(text, sizeof text, "%.0f", value);
    } else if (magnitude >= 10) {
      std::snprintf(text, sizeof text, "%.1f", value);
    } else {
      std::snprintf(text, sizeof text, "%.3g", value);
    }
    return text;
  }

  static std::string SpreadText(const Spread& s, const std::string& unit) {
    if (s.rounds <= 1) return "1 run";
    return Number(s.low) + unit + " .. " + Number(s.high) + unit + ", " + std::to_string(s.rounds) +
           " rounds";
  }

  // A figure of a run whose check failed measured nothing: never a "yes".
  bool Verdict(const std::string& figure, const std::string& target, const Spread& measured,
               const std::string& unit, bool met) {
    Measured(figure, measured);
    const char* verdict = failed_ ? "FAILED" : !info_suffix_.empty() ? "info" : met ? "yes" : "no";
    Line(figure, target, Number(measured.median) + unit, SpreadText(measured, unit), verdict);
    return met && !failed_;
  }

  void Line(const std::string& figure, const std::string& target, const std::string& median,
            const std::string& spread, const char* met) {
    std::printf("figure | %s | %s%s | %s | %s | %s | %s\n", benchmark_.c_str(), figure.c_str(),
                info_suffix_.c_str(), target.c_str(), median.c_str(), spread.c_str(), met);
    std::fflush(stdout);
  }

  std::string benchmark_;
  std::string info_suffix_;
  std::set<std::string> reported_;
  bool failed_ = false;
};

// The figures of this program, named as the process is (its file name).
inline Figures& ProgramFigures() {
  static Figures figures(program_invocation_short_name);
  return figures;
}

}  // namespace ondrik::bench

#endif  // ONDRIK_BENCH_FIGURES_H_
