/*
 * Checks looking up and ending processes by bare id, using real children started through Spawn.
 * The lookups are tried on this test, on a live sleeper, on a killed child before and after it is
 * reaped, and on ids that name no single process. The termination tests start shells in sessions
 * of their own and time the call, to tell a polite end from a forced one.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ondrik/platform/process.h"

namespace ondrik::platform {
namespace {

Process StartSleep(GroupMode group) {
  SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  options.stdin_mode = StdioMode::kNull;
  options.group = group;
  SpawnResult started = Spawn(options);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(started.ok()) << started.error;
  return std::move(started.process);
}

TEST(ProcessLookup, RunningProcessAndItsProgram) {
  EXPECT_TRUE(ProcessIsRunning(static_cast<int>(::getpid())));
  EXPECT_EQ(ProcessExecutablePath(static_cast<int>(::getpid())),
            std::filesystem::canonical("/proc/self/exe").string());
  Process sleeper = StartSleep(GroupMode::kNewGroup);
  EXPECT_TRUE(ProcessIsRunning(sleeper.pid()));
  EXPECT_EQ(ProcessExecutablePath(sleeper.pid()),
            std::filesystem::canonical("/bin/sleep").string());
}

TEST(ProcessLookup, ZombieReapedAndInvalidIdsAreNotRunning) {
  Process sleeper = StartSleep(GroupMode::kNewGroup);
  const int pid = sleeper.pid();
  ASSERT_TRUE(sleeper.SendSignal(Signal::kKill));
  // Unreaped: a zombie, which no longer runs anything.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A sent signal may take effect a little later, so the state is polled for about 5 seconds at
  // most.
  while (ProcessIsRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProcessIsRunning(pid));
  EXPECT_EQ(ProcessExecutablePath(pid), "");
  sleeper.Wait(-1);
  EXPECT_FALSE(ProcessIsRunning(pid));
  // To kill(), 0 and -pid address process groups and -1 is a broadcast, so such ids must not count
  // as a process.
  for (int bad : {0, -1, -pid}) {
    EXPECT_FALSE(ProcessIsRunning(bad)) << bad;
    EXPECT_EQ(ProcessExecutablePath(bad), "") << bad;
  }
}

TEST(ProcessLookup, TerminateForeignProcessEndsTheGroupLeaderAndItsChildren) {
  // A shell in a session of its own with a sleeping child: both go.
  SpawnOptions options;
  // The shell prints its child's id and then waits, so it stays alive as the leader until the test
  // ends it.
  options.argv = {"/bin/sh", "-c", "/bin/sleep 30 & echo $!; wait"};
  options.stdout_mode = StdioMode::kPipe;
  options.group = GroupMode::kNewSession;
  SpawnResult started = Spawn(options);
  ASSERT_TRUE(started.ok());
  Process& leader = started.process;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    leader.Poll(100, false);
    char buffer[64];
    IoResult r = leader.Read(Stream::kStdout, buffer, sizeof buffer);
    if (r.status == IoStatus::kOk) out.append(buffer, r.bytes);
  }
  const int child = std::stoi(out);
  ASSERT_TRUE(ProcessIsRunning(child));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(TerminateForeignProcess(leader.pid(), 2000));
  // Finishing within the 2000 ms limit shows that the call did not sit out the whole grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The sleeper is the shell's child, not this test's, so it can be polled but not waited for.
  while (ProcessIsRunning(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ProcessIsRunning(child));
  auto status = leader.Wait(1000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
}

TEST(ProcessLookup, TerminateForeignProcessKillsWhatIgnoresTheRequest) {
  SpawnOptions options;
  // The empty trap makes the shell ignore TERM, and its sleep children inherit that.
  options.argv = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
  options.group = GroupMode::kNewSession;
  SpawnResult started = Spawn(options);
  ASSERT_TRUE(started.ok());
  // Gives the shell time to install the trap; a TERM before that would end it early and fail the
  // elapsed check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(TerminateForeignProcess(started.process.pid(), 300));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  auto status = started.process.Wait(1000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
  // 9 is SIGKILL, which no trap can ignore.
  EXPECT_EQ(status->signal, 9);
}

}  // namespace
}  // namespace ondrik::platform
