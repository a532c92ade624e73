#include "src/process_runner.h"

#include <algorithm>
#include <chrono>

#include "ondrik/platform/process.h"
#include "ondrik/platform/utf8.h"
#include "src/line_protocol.h"
#include "src/process_output.h"

namespace urt {

namespace {

namespace platform = ondrik::platform;
using Clock = std::chrono::steady_clock;

constexpr const char* kInputJsonVariable = "VEXA_TASK_INPUT_JSON";
constexpr int kPassMs = 50;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kWriteChunk = 65536;
constexpr std::size_t kStderrCap = 4194304;
// Bound of the last drain after the child has ended: what the child wrote
// is already in the pipe, so this only stops a descendant that keeps
// writing while it is being killed from holding the run.
constexpr auto kFinalDrainBudget = std::chrono::milliseconds(250);

bool NeedsQuotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
}

bool IsValidMapKey(const std::string& key) {
  return !key.empty() && key.find('=') == std::string::npos &&
         key.find('\0') == std::string::npos && key != kInputJsonVariable;
}

void AppendUtf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

long long ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The state of one run while the child is watched.
class RunWatch {
 public:
  RunWatch(platform::Process& child, const std::string& stdin_text,
           const ProgressCallback& on_progress)
      : child_(child), stdin_text_(stdin_text), on_progress_(on_progress) {
    callbacks_.on_progress = [this](int32_t percent, const std::string& message) {
      last_protocol_progress_ = percent;
      if (on_progress_) on_progress_(percent, message);
    };
  }

  // One pass of the watch loop: waits up to 50 ms, draining the pipes and
  // feeding standard input as they become ready, and returns early when the
  // child exits. Returns whether it has exited.
  bool Pass() {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPassMs);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      int wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
      platform::PollEvents events = child_.Poll(wait_ms, WantsStdin());
      if (events.stdin_ready) FeedStdin(deadline);
      if (events.stdout_ready) Drain(platform::Stream::kStdout, deadline);
      if (events.stderr_ready) Drain(platform::Stream::kStderr, deadline);
      if (events.exited) return true;
      if (Clock::now() >= deadline) return false;
    }
  }

  // Reads what the pipes still hold, up to end of file or until they are
  // empty for now.
  void FinalDrain() {
    Clock::time_point deadline = Clock::now() + kFinalDrainBudget;
    Drain(platform::Stream::kStdout, deadline);
    Drain(platform::Stream::kStderr, deadline);
  }

  bool HasProtocolProgress() const { return last_protocol_progress_ >= 0; }
  std::string TakeStdout() { return splitter_.Finish(); }
  std::string TakeStderr() { return std::move(stderr_); }

 private:
  bool WantsStdin() const {
    return child_.IsOpen(platform::Stream::kStdin) && stdin_written_ < stdin_text_.size();
  }

  void FeedStdin(Clock::time_point deadline) {
    while (WantsStdin()) {
      std::size_t size = std::min(kWriteChunk, stdin_text_.size() - stdin_written_);
      platform::IoResult r = child_.WriteStdin(stdin_text_.data() + stdin_written_, size);
      if (r.status != platform::IoStatus::kOk) break;  // full, or the child stopped reading
      stdin_written_ += r.bytes;
      if (Clock::now() >= deadline) break;
    }
    if (stdin_written_ == stdin_text_.size()) child_.Close(platform::Stream::kStdin);
  }

  // Reads 4,096-byte chunks until the pipe is empty or closed. At least one
  // read happens; after that the pass deadline ends the drain, so a child
  // that writes without pause cannot starve the loop's checks.
  void Drain(platform::Stream stream, Clock::time_point deadline) {
    char buffer[kReadChunk];
    do {
      platform::IoResult r = child_.Read(stream, buffer, sizeof buffer);
      if (r.status != platform::IoStatus::kOk) return;
      if (stream == platform::Stream::kStdout) {
        splitter_.Append(std::string_view(buffer, r.bytes), callbacks_);
      } else {
        KeepStderr(buffer, r.bytes);
      }
    } while (Clock::now() < deadline);
  }

  void KeepStderr(const char* data, std::size_t size) {
    if (stderr_.size() >= kStderrCap) return;
    stderr_.append(data, std::min(size, kStderrCap - stderr_.size()));
  }

  platform::Process& child_;
  const std::string& stdin_text_;
  const ProgressCallback& on_progress_;
  std::size_t stdin_written_ = 0;
  StdoutLineSplitter splitter_;
  LineCallbacks callbacks_;
  std::string stderr_;
  int32_t last_protocol_progress_ = -1;
};

}  // namespace

std::string BuildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    const std::string& arg = args[i];
    if (!NeedsQuotes(arg)) {
      line.append(arg);
      continue;
    }
    line.push_back('"');
    for (char c : arg) {
      if (c == '"') line.push_back('\\');
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

std::u16string ToWide(std::string_view utf8) {
  // Malformed sequences become one replacement character per maximal
  // ill-formed subpart, as the system's UTF-8 conversion does.
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const ondrik::utf8::Decoded decoded = ondrik::utf8::DecodeOne(utf8, i);
    AppendUtf16(out, decoded.code_point);
    i += decoded.length;
  }
  return out;
}

std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string>& inherited,
                                               const std::string& input_json,
                                               const std::map<std::string, std::string>& env) {
  std::vector<std::string> block;
  block.reserve(inherited.size() + env.size() + 1);
  for (const std::string& entry : inherited) {
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    if (name == kInputJsonVariable) continue;
    auto mapped = env.find(name);
    if (mapped != env.end() && IsValidMapKey(mapped->first)) continue;
    block.push_back(entry);
  }
  block.push_back(std::string(kInputJsonVariable) + "=" + input_json);
  for (const auto& [key, value] : env) {
    if (IsValidMapKey(key)) block.push_back(key + "=" + value);
  }
  return block;
}

namespace urt_internal {

int32_t SyntheticProgress(long long elapsed_ms, int32_t timeout_ms) {
  long long value = 10 + elapsed_ms * 85 / timeout_ms;
  return static_cast<int32_t>(std::min<long long>(value, 95));
}

ExecutionResult RunWindowsProcess(const std::vector<std::string>& argv,
                                  const std::string& working_dir, const std::string& input_json,
                                  const std::string& stdin_text, int32_t timeout_ms,
                                  const std::shared_ptr<std::atomic<bool>>& cancelled,
                                  const ProgressCallback& on_progress,
                                  const std::map<std::string, std::string>& env, RunEnd* end) {
  ExecutionResult result;
  RunEnd ended = RunEnd::kStartFailed;
  if (end == nullptr) end = &ended;
  *end = RunEnd::kStartFailed;
  platform::SpawnOptions options;
  options.argv = argv;
  options.working_dir = working_dir;
  options.env = BuildEnvironmentBlock(platform::CurrentEnvironment(), input_json, env);
  options.stdin_mode =
      stdin_text.empty() ? platform::StdioMode::kInherit : platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  options.group = platform::GroupMode::kNewGroup;
  // The stand-in for a job object: every descendant of the child, also one
  // that left its group or session, ends with the run.
  options.contain_descendants = true;

  Clock::time_point start = Clock::now();
  platform::SpawnResult spawned = platform::Spawn(options);
  if (!spawned.ok()) {
    result.message = "CreateProcess failed: " + std::to_string(spawned.error);
    return result;
  }
  platform::Process& child = spawned.process;
  RunWatch watch(child, stdin_text, on_progress);

  bool timed_out = false;
  bool was_cancelled = false;
  bool killed_by_us = false;
  while (true) {
    if (cancelled && cancelled->load()) {
      was_cancelled = true;
      break;
    }
    if (watch.Pass()) break;
    long long elapsed = ElapsedMs(start);
    if (timeout_ms > 0 && elapsed >= timeout_ms) {
      timed_out = true;
      break;
    }
    if (on_progress && timeout_ms > 0 && !watch.HasProtocolProgress()) {
      on_progress(SyntheticProgress(elapsed, timeout_ms), "running");
    }
  }
  if (timed_out || was_cancelled) {
    // A child that had already ended keeps its own exit code.
    killed_by_us = !child.HasExited();
    child.KillGroup();
  }
  child.Close(platform::Stream::kStdin);
  watch.FinalDrain();
  // Also after a normal exit: ends whatever the child left running.
  child.KillGroup();
  std::optional<platform::ExitStatus> status = child.Wait(-1);
  int32_t exit_code = killed_by_us ? 1 : (status ? status->ShellCode() : 1);

  result.stdout = watch.TakeStdout();
  result.stderr = watch.TakeStderr();
  result.duration_sec = std::chrono::duration<double>(Clock::now() - start).count();
  result.exit_code = exit_code;
  *end = timed_out ? RunEnd::kTimedOut : was_cancelled ? RunEnd::kCancelled : RunEnd::kExited;
  if (timed_out) {
    result.message = "process timeout";
    return result;
  }
  result.success = !was_cancelled && exit_code == 0;
  result.result = ExtractResultJson(result.stdout);
  if (was_cancelled) {
    ApplyFailureMessage(result, result.stderr);
  } else {
    ApplyOutcomeRules(result, result.stderr);
  }
  return result;
}

}  // namespace urt_internal
}  // namespace urt
