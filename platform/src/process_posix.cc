// POSIX implementation of ondrik/platform/process.h (Linux, glibc 2.34+).
#include "ondrik/platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace ondrik::platform {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int ToSignalNumber(Signal signal) {
  switch (signal) {
    case Signal::kTerminate:
      return SIGTERM;
    case Signal::kKill:
      return SIGKILL;
    case Signal::kInterrupt:
      return SIGINT;
  }
  return SIGKILL;
}

// Moves `fd` to a number of 3 or more (still close-on-exec), so that the
// duplications onto 0, 1 and 2 in the child never overwrite one another
// even when the caller runs with some of its standard descriptors closed.
bool MoveAboveStdio(int& fd) {
  if (fd >= 3) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The descriptors of one start: the caller's ends and the child's ends.
struct StartFds {
  int parent[3] = {-1, -1, -1};
  int child[3] = {-1, -1, -1};
  int null_fd = -1;

  void CloseChildEnds() {
    for (int& fd : child) CloseFd(fd);
    CloseFd(null_fd);
  }
  void CloseAll() {
    CloseChildEnds();
    for (int& fd : parent) CloseFd(fd);
  }
};

// Creates what one standard stream needs; returns 0 or an errno value.
int PrepareStream(int index, StdioMode mode, StartFds& fds) {
  if (mode == StdioMode::kInherit) return 0;
  if (mode == StdioMode::kNull) {
    if (fds.null_fd < 0) {
      fds.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fds.null_fd < 0 || !MoveAboveStdio(fds.null_fd)) return errno;
    }
    return 0;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  // Standard input: the child reads ends[0]; output streams: it writes ends[1].
  bool child_reads = index == 0;
  fds.child[index] = child_reads ? ends[0] : ends[1];
  fds.parent[index] = child_reads ? ends[1] : ends[0];
  if (!MoveAboveStdio(fds.child[index]) || !MoveAboveStdio(fds.parent[index])) return errno;
  if (!SetNonBlocking(fds.parent[index])) return errno;
  return 0;
}

std::vector<char*> ToPointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A relative program path holding "/" is resolved against the caller's
// current folder, as the caller sees it; the child's chdir must not change
// which program runs.
std::string ProgramPath(const std::string& program) {
  if (program.empty() || program[0] == '/' || program.find('/') == std::string::npos) {
    return program;
  }
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return program;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
  return cwd + program;
}

int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    file_actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (file_actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Configure(const SpawnOptions& options, const StartFds& fds) {
    if (!file_actions_ok_ || !attr_ok_) return ENOMEM;
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int index = 0; index < 3; ++index) {
      int source = -1;
      if (modes[index] == StdioMode::kPipe) source = fds.child[index];
      if (modes[index] == StdioMode::kNull) source = fds.null_fd;
      if (source < 0) continue;
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, source, index)) return rc;
    }
    if (!options.working_dir.empty()) {
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.working_dir.c_str())) {
        return rc;
      }
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    return ConfigureAttributes(options.group);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  int ConfigureAttributes(GroupMode group) {
    sigset_t empty;
    sigemptyset(&empty);
    // Every signal to its default: the caller may ignore SIGPIPE or others,
    // and ignored dispositions would otherwise survive the exec.
    sigset_t all;
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == GroupMode::kNewGroup) flags |= POSIX_SPAWN_SETPGROUP;
    if (group == GroupMode::kNewSession) flags |= POSIX_SPAWN_SETSID;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (group == GroupMode::kNewGroup) {
      if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    }
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool file_actions_ok_ = false;
  bool attr_ok_ = false;
};

// Non-reaping exit test through waitid, for kernels without pidfd.
bool ExitedWithoutReaping(int pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // already reaped elsewhere: it has ended
  }
  return info.si_pid == pid;
}

ExitStatus DecodeStatus(int status) {
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The keeper (SpawnOptions::contain_descendants). The caller talks to it by
// one queued real-time signal whose value says what to do; any other
// terminating signal (or the caller's death) means "end everything".
constexpr int kKeeperEndAll = 0;
constexpr int kKeeperToGroup = 0x100;  // added to a signal number: pass it to the child's group

int KeeperSignal() { return SIGRTMIN; }

// Each process as (pid, parent pid), read from /proc.
std::vector<std::pair<pid_t, pid_t>> ListProcesses() {
  std::vector<std::pair<pid_t, pid_t>> processes;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return processes;
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    processes.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(dir);
  return processes;
}

// SIGKILL to every descendant of this process that /proc shows.
void KillDescendants() {
  std::vector<std::pair<pid_t, pid_t>> processes = ListProcesses();
  std::vector<pid_t> tree = {::getpid()};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : processes) {
      if (ppid != tree[i]) continue;
      tree.push_back(pid);
      ::kill(pid, SIGKILL);
    }
  }
}

struct KeeperState {
  pid_t child = -1;
  bool child_reaped = false;
  int child_status = 0;

  // Reaps what has ended without waiting; returns false once no child is left.
  bool ReapSome() {
    while (true) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == 0) return true;
      if (pid < 0) return errno == EINTR || errno != ECHILD;
      if (pid == child) {
        child_reaped = true;
        child_status = status;
      }
    }
  }

  // Kills and reaps every descendant. Every descendant is below one of this
  // subreaper's children, so with no child left there is none, and the
  // common end (the child exited and left nothing) costs no scan of /proc.
  // A process started after a scan has a parent that the scan killed, so it
  // is handed to this subreaper and found by the next one.
  void EndAll() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    while (ReapSome()) {
      KillDescendants();
      struct timespec pause = {0, 5 * 1000 * 1000};
      ::sigtimedwait(&chld, nullptr, &pause);
    }
  }

  [[noreturn]] void ExitAsChild() {
    if (!child_reaped) child_status = SIGKILL;  // as a killed child's status
    if (WIFEXITED(child_status)) ::_exit(WEXITSTATUS(child_status));
    int sig = WIFSIGNALED(child_status) ? WTERMSIG(child_status) : SIGKILL;
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
};

// The keeper's whole life, in the fork of the caller: become a subreaper,
// start the child, report the start's outcome on `report_fd` (errno, then
// the child's pid), and watch until everything below it has ended.
[[noreturn]] void RunKeeper(pid_t caller, const char* program, SpawnSetup& setup, char** argv,
                            char** env, GroupMode group, int report_fd) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, KeeperSignal()}) {
    sigaddset(&handled, sig);
  }
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  ::signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap for us and hide statuses
  if (group != GroupMode::kSameGroup) ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int error = ::getppid() == caller ? 0 : ESRCH;
  KeeperState state;
  if (error == 0) {
    error = ::posix_spawnp(&state.child, program, setup.actions(), setup.attr(), argv, env);
  }
  int report[2] = {error, static_cast<int>(state.child)};
  ssize_t written = ::write(report_fd, report, sizeof report);
  (void)written;
  ::close_range(3, ~0U, 0);
  if (error != 0) ::_exit(127);
  const bool child_group = group != GroupMode::kSameGroup;
  while (true) {
    siginfo_t info;
    int sig = ::sigwaitinfo(&handled, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      state.ReapSome();
      if (state.child_reaped) break;
      continue;
    }
    if (sig == KeeperSignal() && info.si_code == SI_QUEUE && info.si_pid == caller) {
      int value = info.si_value.sival_int;
      if (value != kKeeperEndAll) {
        int forward = value & 0xff;
        if (!state.child_reaped) {
          ::kill((value & kKeeperToGroup) && child_group ? -state.child : state.child, forward);
        }
        continue;
      }
    }
    break;
  }
  state.EndAll();
  state.ExitAsChild();
}

// Starts `program` under a keeper; returns 0 and the keeper's pid, or an errno value.
int SpawnUnderKeeper(const char* program, SpawnSetup& setup, char** argv, char** env,
                     GroupMode group, pid_t& keeper) {
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return errno;
  pid_t caller = ::getpid();
  keeper = ::fork();
  if (keeper < 0) {
    int error = errno;
    ::close(report_pipe[0]);
    ::close(report_pipe[1]);
    return error;
  }
  if (keeper == 0) {
    ::close(report_pipe[0]);
    RunKeeper(caller, program, setup, argv, env, group, report_pipe[1]);
  }
  ::close(report_pipe[1]);
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report_pipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(report_pipe[0]);
  int error = n == static_cast<ssize_t>(sizeof report) ? report[0] : ECHILD;
  if (error != 0) {
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    keeper = -1;
  }
  return error;
}

}  // namespace

struct ProcessAccess {
  static void Adopt(Process& process, int pid, int pidfd, const StartFds& fds, GroupMode group) {
    process.pid_ = pid;
    process.pidfd_ = pidfd;
    process.stdin_fd_ = fds.parent[0];
    process.stdout_fd_ = fds.parent[1];
    process.stderr_fd_ = fds.parent[2];
    process.own_group_ = group != GroupMode::kSameGroup;
  }
  static void MarkKeeper(Process& process) { process.keeper_ = true; }
};

SpawnResult Spawn(const SpawnOptions& options) {
  SpawnResult result;
  if (options.argv.empty() || options.argv[0].empty()) {
    result.error = EINVAL;
    return result;
  }
  StartFds fds;
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int index = 0; index < 3; ++index) {
    if (int rc = PrepareStream(index, modes[index], fds)) {
      fds.CloseAll();
      result.error = rc;
      return result;
    }
  }
  SpawnSetup setup;
  if (int rc = setup.Configure(options, fds)) {
    fds.CloseAll();
    result.error = rc;
    return result;
  }
  std::string program = ProgramPath(options.argv[0]);
  std::vector<char*> argv = ToPointers(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = ToPointers(*options.env);
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  int rc =
      options.contain_descendants
          ? SpawnUnderKeeper(program.c_str(), setup, argv.data(), env, options.group, pid)
          : ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  fds.CloseChildEnds();
  if (rc != 0) {
    for (int& fd : fds.parent) CloseFd(fd);
    result.error = rc;
    return result;
  }
  int pidfd = options.use_pidfd ? OpenPidFd(pid) : -1;
  ProcessAccess::Adopt(result.process, pid, pidfd, fds, options.group);
  if (options.contain_descendants) ProcessAccess::MarkKeeper(result.process);
  return result;
}

Process::~Process() { Reset(); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      own_group_(other.own_group_),
      keeper_(other.keeper_),
      exited_(other.exited_),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    own_group_ = other.own_group_;
    keeper_ = other.keeper_;
    exited_ = other.exited_;
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void Process::Reset() {
  CloseAll();
  if (pid_ > 0 && !status_) {
    KillGroup();
    Wait(-1);
  }
  CloseFd(pidfd_);
  pid_ = -1;
  keeper_ = false;
  exited_ = false;
  status_.reset();
}

void Process::CloseAll() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

int& Process::FdOf(Stream stream) {
  switch (stream) {
    case Stream::kStdin:
      return stdin_fd_;
    case Stream::kStdout:
      return stdout_fd_;
    case Stream::kStderr:
      break;
  }
  return stderr_fd_;
}

int Process::FdOf(Stream stream) const { return const_cast<Process*>(this)->FdOf(stream); }

bool Process::IsOpen(Stream stream) const { return FdOf(stream) >= 0; }

void Process::Close(Stream stream) { CloseFd(FdOf(stream)); }

bool Process::HasExited() {
  if (exited_ || status_) return true;
  if (pid_ <= 0) return false;
  if (pidfd_ >= 0) {
    struct pollfd entry = {pidfd_, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR))) exited_ = true;
  } else {
    exited_ = ExitedWithoutReaping(pid_);
  }
  return exited_;
}

PollEvents Process::Poll(int timeout_ms, bool want_stdin) {
  PollEvents events;
  if (HasExited()) {
    events.exited = true;
    timeout_ms = 0;  // still report which pipes are ready
  }
  struct pollfd entries[4];
  int count = 0;
  int pidfd_index = -1, out_index = -1, err_index = -1, in_index = -1;
  if (pidfd_ >= 0 && !events.exited) {
    pidfd_index = count;
    entries[count++] = {pidfd_, POLLIN, 0};
  }
  if (stdout_fd_ >= 0) {
    out_index = count;
    entries[count++] = {stdout_fd_, POLLIN, 0};
  }
  if (stderr_fd_ >= 0) {
    err_index = count;
    entries[count++] = {stderr_fd_, POLLIN, 0};
  }
  if (want_stdin && stdin_fd_ >= 0) {
    in_index = count;
    entries[count++] = {stdin_fd_, POLLOUT, 0};
  }
  int ready = ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
  if (ready > 0) {
    const short read_ready = POLLIN | POLLHUP | POLLERR;
    if (pidfd_index >= 0 && entries[pidfd_index].revents != 0) exited_ = true;
    if (out_index >= 0) events.stdout_ready = entries[out_index].revents & read_ready;
    if (err_index >= 0) events.stderr_ready = entries[err_index].revents & read_ready;
    if (in_index >= 0)
      events.stdin_ready = entries[in_index].revents & (POLLOUT | POLLERR | POLLHUP);
  }
  if (!events.exited) events.exited = pidfd_ >= 0 ? exited_ : HasExited();
  return events;
}

IoResult Process::Read(Stream stream, char* buffer, std::size_t size) {
  IoResult result;
  int& fd = FdOf(stream);
  if (stream == Stream::kStdin || fd < 0) {
    result.status = IoStatus::kClosed;
    return result;
  }
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n > 0) {
      result.bytes = static_cast<std::size_t>(n);
      return result;
    }
    if (n == 0) {
      CloseFd(fd);
      result.status = IoStatus::kClosed;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.status = IoStatus::kWouldBlock;
      return result;
    }
    result.status = IoStatus::kError;
    result.error = errno;
    CloseFd(fd);
    return result;
  }
}

namespace {

// Writes with SIGPIPE blocked in this thread. A SIGPIPE raised by the write
// stays pending on the thread; it is taken here (unless one was pending
// before) so it is never delivered once the mask is restored. The process's
// signal dispositions are never changed.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size, int& error) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  error = n < 0 ? errno : 0;
  if (n < 0 && error == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return n;
}

}  // namespace

IoResult Process::WriteStdin(const char* data, std::size_t size) {
  IoResult result;
  if (stdin_fd_ < 0) {
    result.status = IoStatus::kClosed;
    return result;
  }
  int error = 0;
  ssize_t n = WriteWithoutSigpipe(stdin_fd_, data, size, error);
  if (n >= 0) {
    result.bytes = static_cast<std::size_t>(n);
    return result;
  }
  if (error == EAGAIN || error == EWOULDBLOCK) {
    result.status = IoStatus::kWouldBlock;
    return result;
  }
  result.status = error == EPIPE ? IoStatus::kClosed : IoStatus::kError;
  result.error = error;
  CloseFd(stdin_fd_);
  return result;
}

namespace {

// Asks a keeper to pass `signal` on (or, for SIGKILL, to end everything).
bool TellKeeper(int keeper, Signal signal, bool to_group) {
  int number = ToSignalNumber(signal);
  union sigval value;
  value.sival_int = number == SIGKILL ? kKeeperEndAll : number | (to_group ? kKeeperToGroup : 0);
  return ::sigqueue(keeper, KeeperSignal(), value) == 0;
}

}  // namespace

bool Process::SendSignal(Signal signal) {
  if (pid_ <= 0 || status_) return false;
  if (keeper_) return TellKeeper(pid_, signal, false);
  return ::kill(pid_, ToSignalNumber(signal)) == 0;
}

bool Process::SignalGroup(Signal signal) {
  if (pid_ <= 0 || status_) return false;
  if (keeper_) return TellKeeper(pid_, signal, true);
  // An exited but unreaped leader still holds its pid and so its group id.
  pid_t target = own_group_ ? -pid_ : pid_;
  return ::kill(target, ToSignalNumber(signal)) == 0;
}

bool Process::WaitExited(int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  while (!HasExited()) {
    long long left = deadline - NowMs();
    if (left <= 0) return false;
    if (pidfd_ >= 0) {
      struct pollfd entry = {pidfd_, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left));
    } else {
      struct timespec pause = {0, 2 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  return true;
}

std::optional<ExitStatus> Process::Wait(int timeout_ms) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (timeout_ms >= 0 && !WaitExited(timeout_ms)) return std::nullopt;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  // ECHILD: someone else reaped it (or SIGCHLD is ignored); its status is lost.
  status_ = rc == pid_ ? DecodeStatus(status) : ExitStatus{};
  exited_ = true;
  return status_;
}

ExitStatus Process::Terminate(int grace_ms) {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  SignalGroup(Signal::kTerminate);
  WaitExited(grace_ms < 0 ? 0 : grace_ms);
  // Also after the leader has gone: members that outlived it are still
  // reachable through the group id until the leader is reaped.
  KillGroup();
  return *Wait(-1);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::string FindExecutableOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::string();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  std::string folders(path);
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    // An empty element stands for the current folder.
    std::string candidate = end > start ? folders.substr(start, end - start) : std::string(".");
    candidate.append("/").append(name);
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return ProgramPath(candidate);
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace ondrik::platform
