// POSIX implementation of the look-up of processes by id in
// ondrik/platform/process.h (Linux: /proc).
#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ondrik/platform/process.h"

namespace ondrik::platform {

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr int kAfterKillWaitMs = 1000;

// The state letter of /proc/PID/stat (after the parenthesised command name,
// which may itself hold spaces and parentheses); 0 when unreadable.
char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  // In "7 (sh) S 1" the last parenthesis is at index 5 and the state at index 7.
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Polls, because waitpid works only for the caller's own children. With a limit of 0 the state is
// checked just once.
bool WaitEnded(int pid, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (ProcessIsRunning(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

void SignalGroupOrProcess(int pid, int signal) {
  // A negative id addresses a whole group, which is right only when `pid` leads one; otherwise the
  // process alone is signalled.
  if (::getpgid(pid) == pid) {
    ::kill(-pid, signal);
  } else {
    ::kill(pid, signal);
  }
}

}  // namespace

bool ProcessIsRunning(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
  // belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = ProcState(pid);
  // A zombie still answers kill, so its state letter is needed to count it as ended.
  return state != 0 && state != 'Z' && state != 'X';
}

std::string ProcessExecutablePath(int pid) {
  if (pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts long paths silently, so a completely filled buffer is refused as possibly
  // incomplete.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// Returns true once the process is no longer running, also when it was not running to begin with.
// False means it outlasted even SIGKILL by kAfterKillWaitMs.
bool TerminateForeignProcess(int pid, int grace_ms) {
  if (!ProcessIsRunning(pid)) return true;
  SignalGroupOrProcess(pid, SIGTERM);
  if (WaitEnded(pid, grace_ms)) return true;
  SignalGroupOrProcess(pid, SIGKILL);
  return WaitEnded(pid, kAfterKillWaitMs);
}

}  // namespace ondrik::platform
