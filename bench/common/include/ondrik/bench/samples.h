// Timing samples of the hand-timed benchmarks: milliseconds since a start,
// the median of a set of samples, and paired rounds whose order alternates.
#ifndef ONDRIK_BENCH_SAMPLES_H_
#define ONDRIK_BENCH_SAMPLES_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace ondrik::bench {

// Milliseconds from `start` to now on the steady clock.
inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The median of `samples` (the mean of the two middle ones for an even
// count); 0 when there are none.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  std::size_t mid = samples.size() / 2;
  return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

// One paired round: runs `a` then `b`, or `b` then `a`, and flips `a_first`
// for the next round, so that a shared machine's load weighs on both alike.
template <typename A, typename B>
void RunPaired(bool& a_first, A&& a, B&& b) {
  if (a_first) {
    a();
    b();
  } else {
    b();
    a();
  }
  a_first = !a_first;
}

}  // namespace ondrik::bench

#endif  // ONDRIK_BENCH_SAMPLES_H_
