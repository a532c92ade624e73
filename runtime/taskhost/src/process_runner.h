// The one place where the plug-in starts package child processes: the
// child's environment, pipes to its standard streams, a keeper that kills
// every descendant of the child when the run ends (the stand-in for a job
// object), a 50 ms watch loop with time-out, cancel flag and progress, and
// the stdout line protocol.
#ifndef TRELLAN_SRC_PROCESS_RUNNER_H_
#define TRELLAN_SRC_PROCESS_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trellan/execution_records.h"

namespace urt {

// The arguments as one command line: joined by single blanks; an argument
// that is empty or holds a blank, tab or double quote is written between
// double quotes, with each inner double quote preceded by a backslash.
// Nothing else is escaped. (The launcher passes argv directly; this text is
// the form a command-line based system would be given.)
std::string BuildCommandLine(const std::vector<std::string>& args);

// UTF-8 to UTF-16; each maximal ill-formed subsequence becomes U+FFFD.
std::u16string ToWide(std::string_view utf8);

// The child's environment entries: the inherited ones ("NAME=value") in
// their order, without entries lacking "=", without "VEXA_TASK_INPUT_JSON"
// and without names the map sets; then "VEXA_TASK_INPUT_JSON" with the input
// JSON; then the map's entries in key order. A map key that is empty, holds
// "=" or NUL, or is "VEXA_TASK_INPUT_JSON" is skipped, so every name appears
// once and the input JSON is the value the child reads.
std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string>& inherited,
                                               const std::string& input_json,
                                               const std::map<std::string, std::string>& env);

namespace urt_internal {

// How a run of RunWindowsProcess ended.
enum class RunEnd {
  // The child started and ended by itself.
  kExited,
  // The child could not be started.
  kStartFailed,
  // The time-out passed; the child was killed.
  kTimedOut,
  // The cancel flag was seen; the child was killed.
  kCancelled,
};

// The progress reported while a child with a time-out has sent none of its
// own: min(10 + elapsed * 85 / timeout, 95), integer division.
int32_t SyntheticProgress(long long elapsed_ms, int32_t timeout_ms);

// Runs one child to its end and returns its result. argv[0] is searched in
// the host's PATH when bare. An empty working folder: the host's; empty
// standard-input text: the child inherits the host's standard input. A
// time-out of 0 or less: no limit. Synchronous: it returns when the child
// and every one of its descendants have ended and been reaped, also those
// that left the child's process group or session (setsid, a daemon's double
// fork): after a normal end, a time-out or a cancel alike.
// When `end` is given, it receives how the run ended.
ExecutionResult RunWindowsProcess(const std::vector<std::string>& argv,
                                  const std::string& working_dir, const std::string& input_json,
                                  const std::string& stdin_text, int32_t timeout_ms,
                                  const std::shared_ptr<std::atomic<bool>>& cancelled,
                                  const ProgressCallback& on_progress,
                                  const std::map<std::string, std::string>& env,
                                  RunEnd* end = nullptr);

}  // namespace urt_internal
}  // namespace urt

#endif  // TRELLAN_SRC_PROCESS_RUNNER_H_
