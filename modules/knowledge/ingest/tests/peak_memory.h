// Peak resident memory of one call, measured in a child process: the child
// resets its peak (Linux's clear_refs), notes its resident size, runs the
// call and reports its new peak to the parent through a pipe. Linux and
// glibc only, as the tests' machines are.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PEAK_MEMORY_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PEAK_MEMORY_H_

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace vexa::modules::knowledge::memory_testing {

// Address sanitizer's shadow memory makes peaks meaningless.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeaksMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPeaksMeasurable = false;
#else
inline constexpr bool kPeaksMeasurable = true;
#endif
#else
inline constexpr bool kPeaksMeasurable = true;
#endif

struct Peak {
  bool ok = false;
  uint64_t baseline_bytes = 0;  // resident when the call started
  uint64_t child_bytes = 0;     // the peak while it ran
  uint64_t Growth() const {
    return child_bytes > baseline_bytes ? child_bytes - baseline_bytes : 0;
  }
};

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in bytes.
inline uint64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Runs call in a child; ok when the child could measure and call returned true.
inline Peak MeasurePeak(const std::function<bool()>& call) {
  Peak peak;
  int fds[2];
  if (pipe(fds) != 0) return peak;
  const pid_t child = fork();
  if (child < 0) return peak;
  if (child == 0) {
    close(fds[0]);
    uint64_t report[3] = {0, 0, 0};
    // Free heap pages the parent left resident would be reused unseen.
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (clear.good()) {
      report[0] = StatusBytes("VmRSS:");
      report[2] = call() ? 1 : 0;
      report[1] = StatusBytes("VmHWM:");
    }
    const ssize_t written = write(fds[1], report, sizeof(report));
    _exit(written == static_cast<ssize_t>(sizeof(report)) ? 0 : 1);
  }
  close(fds[1]);
  uint64_t report[3] = {0, 0, 0};
  const ssize_t got = read(fds[0], report, sizeof(report));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  peak.baseline_bytes = report[0];
  peak.child_bytes = report[1];
  peak.ok = got == static_cast<ssize_t>(sizeof(report)) && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0 && report[2] == 1 && report[1] > 0;
  return peak;
}

// The bound a reader keeps to: 64 MiB plus 8 times the file's size.
inline uint64_t ReaderBound(uint64_t file_size) { return (uint64_t{64} << 20) + 8 * file_size; }

}  // namespace vexa::modules::knowledge::memory_testing

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_PEAK_MEMORY_H_
