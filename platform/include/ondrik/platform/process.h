// Child processes: start one with an explicit argument list, environment,
// working folder and standard streams, watch it, signal its process group and
// collect its exit status. The POSIX implementation is process_posix.cc.
//
// A started child inherits only descriptors 0, 1 and 2, runs with an empty
// signal mask and default signal dispositions, and (unless asked otherwise)
// leads a process group of its own, so that the caller can end the child
// together with every process it started. A grandchild that leaves the group
// (setsid, setpgid) escapes such a group signal, unless the child runs under
// a keeper (SpawnOptions::contain_descendants).
#ifndef ONDRIK_PLATFORM_PROCESS_H_
#define ONDRIK_PLATFORM_PROCESS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ondrik::platform {

// What one standard stream of the child is connected to.
enum class StdioMode {
  kInherit,  // the caller's own descriptor
  kPipe,     // a pipe whose other end the caller reads or writes
  kNull,     // /dev/null
};

// Which process group or session the child joins.
enum class GroupMode {
  kSameGroup,   // the caller's group: group signals reach the child alone
  kNewGroup,    // a new group led by the child
  kNewSession,  // a new session (and group) led by the child, detached from the terminal
};

enum class Signal { kTerminate, kKill, kInterrupt };

struct SpawnOptions {
  // Program and arguments. A bare argv[0] is searched in the caller's PATH
  // (not in `env`); a relative argv[0] holding "/" is taken against the
  // caller's current folder, before the child changes to `working_dir`.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; absent: the
  // caller's environment.
  std::optional<std::vector<std::string>> env;
  // Empty: the child starts in the caller's current folder.
  std::string working_dir;
  StdioMode stdin_mode = StdioMode::kInherit;
  StdioMode stdout_mode = StdioMode::kInherit;
  StdioMode stderr_mode = StdioMode::kInherit;
  GroupMode group = GroupMode::kNewGroup;
  // Runs the child under a keeper: a copy of the caller that is a child
  // subreaper, so every descendant of the child stays below it, also one that
  // leaves the child's process group or session (setsid, a daemon's double
  // fork). When the child ends, when the caller kills its group (KillGroup,
  // Terminate, the destructor) or when the thread that started it ends (its
  // parent-death signal), the keeper kills every descendant, reaps them and
  // exits with the child's own status. pid() is
  // then the keeper's; terminate and interrupt signals are passed on to the
  // child (SendSignal) or to its group (SignalGroup).
  bool contain_descendants = false;
  // Watch the child through a process descriptor where the kernel has them.
  // Tests turn it off to exercise the fallback used on older kernels.
  bool use_pidfd = true;
};

// How a reaped child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exit
  int code = 0;           // the exit code when !signaled
  int signal = 0;         // the signal number when signaled
  // The exit code a shell would report: `code`, or 128 + `signal`.
  int ShellCode() const { return signaled ? 128 + signal : code; }
};

enum class Stream { kStdin, kStdout, kStderr };

enum class IoStatus {
  kOk,          // `bytes` were transferred
  kWouldBlock,  // nothing can be transferred now
  kClosed,      // end of file (read) or no reader left (write); the pipe is closed
  kError,       // another failure, in `error`; the pipe is closed
};

struct IoResult {
  IoStatus status = IoStatus::kOk;
  std::size_t bytes = 0;
  int error = 0;
};

// What became ready during Process::Poll.
struct PollEvents {
  bool exited = false;
  bool stdout_ready = false;  // readable, at end of file or failed: Read will not block
  bool stderr_ready = false;
  bool stdin_ready = false;  // writable or broken: WriteStdin will not block
};

// One started child. Move-only. Pipe ends held by the caller are
// non-blocking. The destructor closes the pipes and, when the child has not
// been reaped yet, kills its group (see KillGroup) and reaps it.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // Waits up to `timeout_ms` (negative: without limit) until the child exits
  // or an open pipe becomes ready; stdin counts only when `want_stdin`.
  // Returns at once when the child has already exited.
  PollEvents Poll(int timeout_ms, bool want_stdin);

  // Whether the child has exited; does not reap it.
  bool HasExited();

  // Reads what the pipe holds now, without blocking. A pipe that reports end
  // of file or an error is closed, and Poll no longer watches it.
  IoResult Read(Stream stream, char* buffer, std::size_t size);

  // Writes to the child's standard input without blocking. A child that has
  // closed its end yields kClosed; the SIGPIPE this raises is taken in the
  // calling thread and never reaches the process's handler or disposition.
  IoResult WriteStdin(const char* data, std::size_t size);

  // Closes the caller's end of one pipe (for stdin: the child sees end of file).
  void Close(Stream stream);
  bool IsOpen(Stream stream) const;

  // Sends `signal` to the child alone. False once the child is reaped.
  bool SendSignal(Signal signal);

  // Sends `signal` to the child's process group (to the child alone when it
  // shares the caller's group). The child's group id cannot have been reused
  // while it is unreaped, so this is refused (false) once it is reaped.
  bool SignalGroup(Signal signal);

  // SIGKILL to the whole group.
  bool KillGroup() { return SignalGroup(Signal::kKill); }

  // Reaps the child: waits up to `timeout_ms` (negative: without limit).
  // Returns the status, or nothing when the child is still running at the
  // time limit. Later calls return the same status.
  std::optional<ExitStatus> Wait(int timeout_ms);

  // Asks the group to stop with SIGTERM, waits up to `grace_ms` for the
  // child to exit, then sends SIGKILL to the group (ending members that
  // outlived the child too), and reaps the child.
  ExitStatus Terminate(int grace_ms);

 private:
  friend struct ProcessAccess;
  int& FdOf(Stream stream);
  int FdOf(Stream stream) const;
  bool WaitExited(int timeout_ms);  // without reaping
  void CloseAll();
  void Reset();

  int pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool own_group_ = false;
  bool keeper_ = false;  // pid_ is a keeper (SpawnOptions::contain_descendants)
  bool exited_ = false;
  std::optional<ExitStatus> status_;
};

struct SpawnResult {
  Process process;
  int error = 0;  // errno of a failed start (ENOENT 2, EACCES 13, ...)
  bool ok() const { return error == 0; }
};

// Starts a child. On failure nothing is left open and `error` holds the
// system error of the start (a missing program or working folder, a file
// that cannot be executed, ...).
SpawnResult Spawn(const SpawnOptions& options);

// The caller's environment as "NAME=value" entries, in the system's order.
std::vector<std::string> CurrentEnvironment();

// The full path of the first executable regular file called `name` in the
// folders of the caller's PATH; empty when there is none.
std::string FindExecutableOnPath(const std::string& name);

// Processes this one did not start, named by their id (for example the child
// of an earlier run, recorded in a file). Implemented in
// process_lookup_posix.cc. An id can be reused once its process has ended, so
// callers check what the process runs (ProcessExecutablePath) before they
// signal it.

// Whether `pid` names a process that has not ended; a zombie has ended.
bool ProcessIsRunning(int pid);

// The full path of the program that `pid` runs, as the kernel reports it;
// empty when it cannot be read (no such process, not permitted, ended).
std::string ProcessExecutablePath(int pid);

// Stops a process that is not our child: SIGTERM to its process group (to
// `pid` alone when it leads no group), up to `grace_ms` for it to end, then
// SIGKILL the same way and a further short wait. It is not reaped here (its
// parent does that). Returns whether it has ended.
bool TerminateForeignProcess(int pid, int grace_ms);

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_PROCESS_H_
