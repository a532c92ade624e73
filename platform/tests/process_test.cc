// Tests of the process layer against real children (/bin/sh and friends).
#include "ondrik/platform/process.h"
#include "ondrik/platform/process_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ProcessGoneOrZombie;
using testing::WaitGoneOrZombie;

// Measured on the steady clock, so a wall-clock change during a test cannot distort a limit; the
// cast cuts fractions, so 1.9 ms counts as 1.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using test_support::TempDir;

// The stream is a temporary that closes at the end of its statement. The text is therefore on file
// before the mode changes, and no write handle is left open, which would make running the file
// fail with ETXTBSY.
void WriteFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// Both outputs are pipes, so a script that writes more than a pipe holds blocks until the test
// reads; Collect does that reading.
SpawnOptions Shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"sh", "-c", script};
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kPipe;
  return options;
}

// Reads stdout and stderr until both are closed; returns stdout.
std::string Collect(Process& process, std::string* err = nullptr) {
  std::string out;
  char buffer[4096];
  // Both streams are drained in one loop, because a child stuck on a full stderr pipe would never
  // finish its stdout. There is no overall deadline: a descendant that keeps a pipe open keeps
  // this loop running.
  while (process.IsOpen(Stream::kStdout) || process.IsOpen(Stream::kStderr)) {
    PollEvents events = process.Poll(1000, false);
    if (events.stdout_ready) {
      IoResult r = process.Read(Stream::kStdout, buffer, sizeof buffer);
      if (r.status == IoStatus::kOk) out.append(buffer, r.bytes);
    }
    if (events.stderr_ready) {
      IoResult r = process.Read(Stream::kStderr, buffer, sizeof buffer);
      // Without `err` the bytes are still read and then dropped, so the pipe keeps emptying.
      if (r.status == IoStatus::kOk && err != nullptr) err->append(buffer, r.bytes);
    }
  }
  return out;
}

TEST(ProcessSpawn, FailedStartsReportTheSystemError) {
  TempDir dir;
  WriteFile(dir.path() / "plain.txt", "not a program\n",
            fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    std::string working_dir;
    int error;
  };
  // A bare name and a full path that do not exist both give ENOENT, and a file with no execute bit
  // gives EACCES. In the fourth case the program exists, so ENOENT can only come from the working
  // folder. An empty argv has nothing to run and gives EINVAL.
  const Case cases[] = {
      {{"ondrik-no-such-program-7f3a"}, "", ENOENT},
      {{(dir.path() / "missing").string()}, "", ENOENT},
      {{(dir.path() / "plain.txt").string()}, "", EACCES},
      {{"sh", "-c", "exit 0"}, (dir.path() / "no-such-folder").string(), ENOENT},
      {{}, "", EINVAL},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = c.argv;
    options.working_dir = c.working_dir;
    options.stdout_mode = StdioMode::kPipe;
    SpawnResult result = Spawn(options);
    // The empty case has no argv[0] to print, hence the guard.
    EXPECT_EQ(result.error, c.error) << (c.argv.empty() ? "<empty>" : c.argv[0]);
    EXPECT_FALSE(result.process.valid());
  }
}

TEST(ProcessSpawn, ExitStatusAndShellCode) {
  struct Case {
    const char* script;
    bool signaled;
    int shell_code;
  };
  // `$$` is the shell's own id, so the direct child dies by the signal. The shell convention then
  // gives 128 + 15 = 143 for SIGTERM and 128 + 9 = 137 for SIGKILL; `signaled` tells these from a
  // plain `exit 143`.
  const Case cases[] = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"kill -TERM $$", true, 128 + SIGTERM},
      {"kill -KILL $$", true, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SpawnResult result = Spawn(Shell(c.script));
    ASSERT_TRUE(result.ok());
    // The wait is bounded so that a hung child fails the next assertion instead of stalling the
    // test run.
    std::optional<ExitStatus> status = result.process.Wait(5000);
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(status->signaled, c.signaled) << c.script;
    EXPECT_EQ(status->ShellCode(), c.shell_code) << c.script;
  }
}

TEST(ProcessSpawn, ChildInheritsOnlyStandardDescriptors) {
  int extra = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which the child is meant to have; a lower number here
  // would prove nothing.
  ASSERT_GE(extra, 3);
  // The shell probes each number from 3 to 64 past the extra descriptor, for example 3 to 67 when
  // it is 3. The final "end" tells a child with nothing inherited from a script that never ran.
  std::string script = "for n in $(seq 3 " + std::to_string(extra + 64) +
                       "); do [ -e /proc/self/fd/$n ] && echo $n; done; echo end";
  SpawnResult result = Spawn(Shell(script));
  ASSERT_TRUE(result.ok());
  std::string out = Collect(result.process);
  result.process.Wait(-1);
  ::close(extra);
  EXPECT_EQ(out, "end\n");
}

TEST(ProcessSpawn, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  struct sigaction ignore {
  }, old_pipe{}, old_int{};
  // Ignored signals and the blocked mask survive exec, while handlers are reset by it, so these
  // are the two kinds of state a child could inherit.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // With `exec`, grep replaces the shell, so /proc/self/status describes the spawned process
  // itself.
  SpawnResult result = Spawn(Shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  // The caller's mask and dispositions are already back by now: a failed ASSERT returns from the
  // test, and later tests share this process.
  ASSERT_TRUE(result.ok());
  std::string out = Collect(result.process);
  result.process.Wait(-1);
  unsigned long long blocked = 0, ignored = 0;
  // Both fields must be converted, otherwise a missing line would leave a zero that looks like a
  // pass.
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  // glibc's own spawn leaves its two internal real-time signals (32, 33)
  // ignored; every standard signal must be back at its default.
  const unsigned long long standard = (1ull << 31) - 1;
  // Signal n is bit n - 1, so the mask covers signals 1 to 31. SIGINT (2) and SIGPIPE (13) left
  // ignored would show up as 0x1002.
  EXPECT_EQ(ignored & standard, 0u) << out;
}

TEST(ProcessSpawn, GroupModes) {
  struct Case {
    GroupMode mode;
    bool leads_group;
    bool leads_session;
  };
  // A new session also makes its leader the leader of a new group, so the last mode sets both
  // flags.
  const Case cases[] = {
      {GroupMode::kSameGroup, false, false},
      {GroupMode::kNewGroup, true, false},
      {GroupMode::kNewSession, true, true},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = {"sleep", "5"};
    options.group = c.mode;
    SpawnResult result = Spawn(options);
    ASSERT_TRUE(result.ok());
    int pid = result.process.pid();
    // The ids are read right after Spawn returns, so the child's group and session must be in
    // place by then.
    EXPECT_EQ(::getpgid(pid) == pid, c.leads_group);
    EXPECT_EQ(::getsid(pid) == pid, c.leads_session);
    if (!c.leads_group) {
      EXPECT_EQ(::getpgid(pid), ::getpgrp());
    }
    // sleep keeps the default action for SIGTERM, so it ends within the 2 s allowance and the
    // reported signal must be SIGTERM, not the SIGKILL of an escalation.
    ExitStatus status = result.process.Terminate(2000);
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(status.signal, SIGTERM);
  }
}

TEST(ProcessSpawn, BareNameUsesCallerPathAndEnvironmentIsExplicit) {
  SpawnOptions options = Shell("echo \"A=$A HOME=${HOME-unset} PATH=$PATH\"");
  // The list replaces the whole environment, which HOME printing as "unset" shows. The child's
  // PATH holds no `sh`, so the successful start proves that the lookup used the caller's PATH.
  options.env = std::vector<std::string>{"A=1", "PATH=/ondrik/nowhere"};
  SpawnResult result = Spawn(options);
  ASSERT_TRUE(result.ok()) << result.error;
  std::string out = Collect(result.process);
  result.process.Wait(-1);
  EXPECT_EQ(out, "A=1 HOME=unset PATH=/ondrik/nowhere\n");
}

TEST(ProcessSpawn, RelativeProgramIsTakenAgainstCallerFolderNotWorkingDir) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "work");
  WriteFile(dir.path() / "bin" / "tool", "#!/bin/sh\npwd\n", fs::perms::owner_all);
  fs::path old_cwd = fs::current_path();
  // The relative path bin/tool exists only under this folder; there is no work/bin/tool, so
  // resolving it after the change to the working folder would fail.
  fs::current_path(dir.path());
  SpawnOptions options;
  options.argv = {"bin/tool"};
  options.working_dir = (dir.path() / "work").string();
  options.stdout_mode = StdioMode::kPipe;
  SpawnResult result = Spawn(options);
  // The current folder belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  fs::current_path(old_cwd);
  ASSERT_TRUE(result.ok()) << result.error;
  std::string out = Collect(result.process);
  result.process.Wait(-1);
  // The path is made free of symbolic links, since the temporary folder may be reached through one
  // and pwd can print the resolved name.
  EXPECT_EQ(out, fs::canonical(dir.path() / "work").string() + "\n");
}

TEST(ProcessSpawn, NullStreamsReadEndOfFile) {
  SpawnOptions options = Shell("cat; echo done");
  // cat ends at once only if its input is at end of file; an inherited terminal or pipe could hold
  // it.
  options.stdin_mode = StdioMode::kNull;
  SpawnResult result = Spawn(options);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(Collect(result.process), "done\n");
  EXPECT_EQ(result.process.Wait(-1)->code, 0);
}

TEST(ProcessIo, StdinRoundTripThroughNonBlockingPipes) {
  SpawnOptions options = Shell("cat");
  options.stdin_mode = StdioMode::kPipe;
  SpawnResult result = Spawn(options);
  ASSERT_TRUE(result.ok());
  Process& child = result.process;
  std::string input;
  // The input is 1 MiB, far more than a pipe holds by default. The numbered lines make lost,
  // repeated or reordered pieces visible in the comparison.
  for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  std::size_t written = 0;
  std::string out;
  char buffer[4096];
  auto start = Clock::now();
  // Writing and reading must alternate: if all input were written first, cat would block on its
  // full output, stop reading, and both sides would wait. The 10 s limit turns such a stall into a
  // failed comparison.
  while (child.IsOpen(Stream::kStdout) && MsSince(start) < 10000) {
    PollEvents events = child.Poll(100, child.IsOpen(Stream::kStdin));
    if (events.stdin_ready) {
      IoResult w = child.WriteStdin(input.data() + written, input.size() - written);
      // A write may take only part of the rest, so the offset moves by what was accepted.
      if (w.status == IoStatus::kOk) written += w.bytes;
      // cat sees end of file only once this end is closed; otherwise it would not exit and its
      // stdout would stay open until the time limit.
      if (written == input.size()) child.Close(Stream::kStdin);
    }
    if (events.stdout_ready) {
      IoResult r = child.Read(Stream::kStdout, buffer, sizeof buffer);
      if (r.status == IoStatus::kOk) out.append(buffer, r.bytes);
    }
  }
  EXPECT_EQ(out, input);
  EXPECT_EQ(child.Wait(5000)->code, 0);
}

TEST(ProcessIo, WriteToVanishedReaderIsClosedNotFatal) {
  // Either way the caller's SIGPIPE is handled: default disposition here
  // (which would end the test program), and already blocked in the thread.
  for (bool pre_blocked : {false, true}) {
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // `old_mask` is filled only in this branch, so the restore further down depends on the same
    // condition.
    if (pre_blocked) ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    SpawnOptions options = Shell("exit 7");
    options.stdin_mode = StdioMode::kPipe;
    SpawnResult result = Spawn(options);
    ASSERT_TRUE(result.ok());
    Process& child = result.process;
    while (!child.HasExited()) child.Poll(100, false);
    std::string chunk(65536, 'x');
    IoResult w;
    // The child has already exited, so no reader is left and a write must report the closed pipe;
    // the count only stops an endless loop if it does not.
    for (int i = 0; i < 100 && w.status != IoStatus::kClosed; ++i) {
      w = child.WriteStdin(chunk.data(), chunk.size());
    }
    EXPECT_EQ(w.status, IoStatus::kClosed);
    EXPECT_EQ(w.error, EPIPE);
    EXPECT_FALSE(child.IsOpen(Stream::kStdin));
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE left pending by the write would be delivered as soon as the mask is restored and
    // end the test program, so this check comes before the restore.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "pre_blocked=" << pre_blocked;
    if (pre_blocked) ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(child.Wait(-1)->code, 7);
  }
}

TEST(ProcessWatch, ExitIsSeenWhileGrandchildHoldsThePipes) {
  // Exit detection is tried both with a pidfd and without one.
  for (bool pidfd : {true, false}) {
    // The background sleep inherits both pipes, so they reach end of file only after 3 s, long
    // after the shell itself has exited.
    SpawnOptions options = Shell("sleep 3 & echo started");
    options.use_pidfd = pidfd;
    SpawnResult result = Spawn(options);
    ASSERT_TRUE(result.ok());
    Process& child = result.process;
    auto start = Clock::now();
    bool exited = false;
    while (!exited && MsSince(start) < 2000) {
      PollEvents events = child.Poll(50, false);
      char buffer[256];
      if (events.stdout_ready) child.Read(Stream::kStdout, buffer, sizeof buffer);
      exited = events.exited;
    }
    EXPECT_TRUE(exited) << "pidfd=" << pidfd;
    // The limit lies well under the sleeper's 3 s, so the exit cannot have been inferred from the
    // pipes closing.
    EXPECT_LT(MsSince(start), 1500) << "pidfd=" << pidfd;
    EXPECT_TRUE(child.IsOpen(Stream::kStdout));  // the sleeper still holds it
    // The exited leader has not been reaped yet, so its id is still reserved and the group can be
    // signalled. The following Wait still gives 0, because the shell ended before the kill.
    EXPECT_TRUE(child.KillGroup());
    EXPECT_EQ(child.Wait(-1)->code, 0);
  }
}

TEST(ProcessWatch, PollReturnsAtOnceWhenTheChildExits) {
  SpawnOptions options = Shell("sleep 0.2");
  SpawnResult result = Spawn(options);
  ASSERT_TRUE(result.ok());
  Process& child = result.process;
  auto start = Clock::now();
  // Pipes closing can wake Poll before the exit is seen, hence the loop. The child ends after
  // about 200 ms, so a Poll that slept through its full 5000 ms would break the 1500 ms limit
  // below.
  while (!child.Poll(5000, false).exited) {
  }
  EXPECT_LT(MsSince(start), 1500);
  EXPECT_TRUE(child.HasExited());
}

TEST(ProcessGroup, KillGroupEndsGrandchildrenAfterTheLeaderExited) {
  SpawnResult result = Spawn(Shell("sleep 30 & echo $!"));
  ASSERT_TRUE(result.ok());
  Process& child = result.process;
  std::string line;
  char buffer[64];
  auto start = Clock::now();
  // The id may arrive in pieces, and a partial number would name another process, so reading goes
  // on to the line feed.
  while (line.find('\n') == std::string::npos && MsSince(start) < 5000) {
    if (child.Poll(100, false).stdout_ready) {
      IoResult r = child.Read(Stream::kStdout, buffer, sizeof buffer);
      if (r.status == IoStatus::kOk) line.append(buffer, r.bytes);
    }
  }
  int grandchild = std::stoi(line);
  while (!child.HasExited()) child.Poll(100, false);
  // The shell has exited and the sleeper still runs, which shows that the leader's end alone does
  // not end the group.
  EXPECT_FALSE(ProcessGoneOrZombie(grandchild));
  EXPECT_TRUE(child.KillGroup());
  EXPECT_EQ(child.Wait(-1)->code, 0);
  // The orphan is not this process's child and cannot be waited for, so its end is polled for up
  // to 2 s.
  EXPECT_TRUE(WaitGoneOrZombie(grandchild, 2000));
  EXPECT_FALSE(child.KillGroup()) << "a reaped leader's group id may be reused";
}

TEST(ProcessGroup, TerminateEscalatesToKill) {
  // The empty trap makes the shell ignore SIGTERM, and the sleeps it starts inherit that.
  SpawnResult result = Spawn(Shell("trap '' TERM; while :; do sleep 0.05; done"));
  ASSERT_TRUE(result.ok());
  // The shell needs a moment to set the trap; a SIGTERM that came earlier would end it and no
  // escalation would happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  ExitStatus status = result.process.Terminate(200);
  EXPECT_TRUE(status.signaled);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_LT(MsSince(start), 2000);
}

TEST(ProcessGroup, DestructorKillsAndReapsARunningChild) {
  int pid = -1;
  {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    SpawnResult result = Spawn(options);
    ASSERT_TRUE(result.ok());
    pid = result.process.pid();
    // The move leaves `result.process` empty, so at the end of the block only `moved` has a child
    // to kill.
    Process moved = std::move(result.process);
    EXPECT_FALSE(result.process.valid());
    EXPECT_EQ(moved.pid(), pid);
  }
  errno = 0;
  // Signal 0 only probes the id. A zombie would still be found, so ESRCH shows the child was
  // reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Reads the child's standard output up to its first line feed.
std::string FirstLine(Process& child) {
  std::string line;
  char buffer[64];
  auto start = Clock::now();
  // After 5 s this gives back whatever has arrived, possibly nothing. Bytes after the line feed
  // that came in the same read are kept; std::stoi stops before them.
  while (line.find('\n') == std::string::npos && MsSince(start) < 5000) {
    if (child.Poll(100, false).stdout_ready) {
      IoResult r = child.Read(Stream::kStdout, buffer, sizeof buffer);
      if (r.status == IoStatus::kOk) line.append(buffer, r.bytes);
    }
  }
  return line;
}

SpawnOptions Kept(const std::string& script) {
  SpawnOptions options = Shell(script);
  options.contain_descendants = true;
  return options;
}

TEST(ProcessKeeper, StatusAndStartFailureAreTheChildsOwn) {
  struct Case {
    const char* script;
    bool signaled;
    int shell_code;
  };
  // The same table as for a plain child: containing the descendants must not change the status the
  // caller sees.
  const Case cases[] = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"kill -TERM $$", true, 128 + SIGTERM},
      {"kill -KILL $$", true, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SpawnResult result = Spawn(Kept(c.script));
    ASSERT_TRUE(result.ok());
    std::optional<ExitStatus> status = result.process.Wait(5000);
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(status->signaled, c.signaled) << c.script;
    EXPECT_EQ(status->ShellCode(), c.shell_code) << c.script;
  }
  SpawnOptions missing;
  missing.argv = {"/nonexistent/ondrik-no-such-program"};
  missing.contain_descendants = true;
  // The failure must come back from Spawn itself, not as a valid process that exits with an error
  // later.
  SpawnResult failed = Spawn(missing);
  EXPECT_EQ(failed.error, ENOENT);
  EXPECT_FALSE(failed.process.valid());
}

// A descendant that left the session and lost its parent (the subshell
// exits) is still ended by each way a kept child can end.
TEST(ProcessKeeper, EveryEndKillsDescendantsThatLeftTheSession) {
  enum class End { kByItself, kKillGroup, kTerminate, kDestructor };
  struct Case {
    const char* name;
    const char* tail;
    End end;
  };
  const Case cases[] = {
      {"exits", "sleep 0.2; exit 5", End::kByItself},
      {"killed", "sleep 30", End::kKillGroup},
      {"terminated", "sleep 30", End::kTerminate},
      {"destroyed", "sleep 30", End::kDestructor},
  };
  for (const Case& c : cases) {
    // setsid moves the sleeper out of the child's group and session, so a signal to the group
    // misses it. A background job of a non-interactive shell leads no group, so setsid does not
    // fork and `$!` remains the sleeper's id.
    std::string script = std::string("( setsid sleep 30 & echo $! ); ") + c.tail;
    int escaped = -1;
    auto start = Clock::now();
    {
      SpawnResult result = Spawn(Kept(script));
      ASSERT_TRUE(result.ok()) << c.name;
      Process& child = result.process;
      escaped = std::stoi(FirstLine(child));
      // The pause gives setsid time to take effect before the session ids are compared; the 0.2 s
      // in the first case keeps the child alive past it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_FALSE(ProcessGoneOrZombie(escaped)) << c.name;
      EXPECT_NE(::getsid(escaped), ::getsid(0)) << c.name;
      // kDestructor has no branch here: leaving the block destroys `result`, which is the end
      // being tested.
      if (c.end == End::kByItself) {
        EXPECT_EQ(child.Wait(5000)->code, 5) << c.name;
      } else if (c.end == End::kKillGroup) {
        EXPECT_TRUE(child.KillGroup()) << c.name;
        EXPECT_EQ(child.Wait(5000)->signal, SIGKILL) << c.name;
      } else if (c.end == End::kTerminate) {
        EXPECT_EQ(child.Terminate(2000).signal, SIGTERM) << c.name;
      }
    }
    // There is no polling here, so the descendant must already be dead when the kept child's end
    // has been reported.
    EXPECT_TRUE(ProcessGoneOrZombie(escaped)) << c.name;
    EXPECT_LT(MsSince(start), 5000) << c.name;
  }
}

TEST(ProcessPath, FindExecutableOnPath) {
  TempDir a;
  TempDir b;
  WriteFile(a.path() / "tool", "#!/bin/sh\n", fs::perms::owner_read);  // not executable
  WriteFile(b.path() / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  fs::create_directories(a.path() / "dir-tool");
  const char* old = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // The non-executable `tool` comes first and must be passed over for the second. The saved PATH
  // stays at the end so that `sh` can still be found.
  std::string path = a.path().string() + ":" + b.path().string() + ":" + saved;
  ::setenv("PATH", path.c_str(), 1);
  std::string tool = FindExecutableOnPath("tool");
  std::string sh = FindExecutableOnPath("sh");
  std::string missing = FindExecutableOnPath("ondrik-no-such-program-7f3a");
  // Folders normally carry execute bits too, so a test of the mode alone would accept this one.
  std::string folder = FindExecutableOnPath("dir-tool");
  std::string with_slash = FindExecutableOnPath("bin/sh");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(tool, (b.path() / "tool").string());
  EXPECT_TRUE(fs::path(sh).is_absolute()) << sh;
  EXPECT_EQ(missing, "");
  EXPECT_EQ(folder, "");
  EXPECT_EQ(with_slash, "");
}

TEST(ProcessEnvironment, CurrentEnvironmentHoldsSetVariables) {
  ::setenv("ONDRIK_PROCESS_TEST_VAR", "x=y", 1);
  // The entries are copied strings, so they outlive the unsetenv. The value holds its own `=`,
  // which must come through whole.
  std::vector<std::string> env = CurrentEnvironment();
  ::unsetenv("ONDRIK_PROCESS_TEST_VAR");
  EXPECT_NE(std::find(env.begin(), env.end(), "ONDRIK_PROCESS_TEST_VAR=x=y"), env.end());
}

}  // namespace
}  // namespace ondrik::platform
