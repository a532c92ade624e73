// The child runner against real children: urt_test_child and /bin/sh.
#include "src/process_runner.h"

#include "ondrik/platform/process_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace urt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ondrik::platform::testing::WaitGoneOrZombie;
using urt_internal::RunWindowsProcess;

// Runs real children through RunWindowsProcess and checks exit code, message, captured output,
// progress and what is left running. Child turns a list of steps into an argv for the test
// program, and RunChild passes the RunArgs fields on as parameters. The helpers for the command
// line, wide text, environment and progress are checked by tables without starting a process. Many
// tests measure time: their bounds leave slack for a slow machine, yet stay below what the faulty
// behaviour would take.
const std::string kChild = URT_TEST_CHILD_PATH;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Collects progress calls from the runner (on the caller's thread).
struct ProgressLog {
  std::vector<std::pair<int32_t, std::string>> calls;
  ProgressCallback callback() {
    return [this](int32_t p, const std::string& m) { calls.emplace_back(p, m); };
  }
};

// The defaults suit a test that cares about something else: the host's working folder, no standard
// input text, no cancel flag and no progress callback. The 20 second limit keeps a hung child from
// stalling the whole test program; 0 would mean no limit.
struct RunArgs {
  std::vector<std::string> argv;
  std::string working_dir;
  std::string input_json = "{}";
  std::string stdin_text;
  int32_t timeout_ms = 20000;
  std::shared_ptr<std::atomic<bool>> cancelled;
  ProgressCallback on_progress;
  std::map<std::string, std::string> env;
};

ExecutionResult RunChild(const RunArgs& a) {
  return RunWindowsProcess(a.argv, a.working_dir, a.input_json, a.stdin_text, a.timeout_ms,
                           a.cancelled, a.on_progress, a.env);
}

// The program comes first and the steps follow as plain words, which the child works through from
// left to right.
RunArgs Child(std::vector<std::string> steps) {
  RunArgs args;
  args.argv = {kChild};
  args.argv.insert(args.argv.end(), steps.begin(), steps.end());
  return args;
}

TEST(BuildCommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // An argument is quoted when it is empty or holds a blank, a tab or a quote, so a path with
  // backslashes alone stays bare.
  const Case cases[] = {
      {{"a", "b c", "", "say \"hi\""}, "a \"b c\" \"\" \"say \\\"hi\\\"\""},
      {{"dir with blank\\"}, "\"dir with blank\\\""},  // the backslash stays single
      {{"C:\\path\\to\\x.exe", "-v"}, "C:\\path\\to\\x.exe -v"},
      {{"tab\there"}, "\"tab\there\""},
      {{"a\\\"b"}, "\"a\\\\\"b\""},  // only the quote gets a backslash
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildCommandLine(c.args), c.expected);
}

TEST(ToWide, Table) {
  struct Case {
    std::string utf8;
    std::u16string expected;
  };
  // A cut-off but valid beginning becomes one U+FFFD, and the next character is kept. Bytes that
  // can never belong to a valid sequence are replaced one by one, so the overlong C0 AF gives two.
  // U+1D11E needs two units, D834 and DD1E. The literal "a\xFF" is split from "b" because b is a
  // hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},  // a surrogate pair
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xE2\x82", u"\uFFFD"},  // truncated sequence: one replacement
      {"\xE2\x82x", u"\uFFFDx"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToWide(c.utf8), c.expected) << c.utf8;
}

TEST(BuildEnvironmentBlock, OrderReplacementAndSkippedKeys) {
  // Names are compared with case, so "PATH" is replaced while "Path" stays. An entry without "="
  // is dropped, and "A=B=C" is kept because its name ends at the first "=".
  std::vector<std::string> inherited = {
      "PATH=/bin", "Path=/x", "NOEQUALS", "HOME=/root", "VEXA_TASK_INPUT_JSON=old",
      "FOO=1",     "A=B=C"};
  // Names that are empty or hold "=" or a zero byte cannot be written as an entry and are skipped.
  // The explicit length 4 is needed to get the zero byte into the key.
  std::map<std::string, std::string> env = {{"FOO", "2"},
                                            {"PATH", "/usr/bin"},
                                            {"", "empty"},
                                            {"X=Y", "bad"},
                                            {std::string("N\0UL", 4), "bad"},
                                            {"VEXA_TASK_INPUT_JSON", "spoof"},
                                            {"EMPTY", ""}};
  // The surviving inherited entries come first in their old order, then the input JSON, then the
  // added variables in the map's sorted order. The spoofed input is skipped, so the runner's own
  // value stands alone.
  std::vector<std::string> expected = {
      "Path=/x", "HOME=/root", "A=B=C",        "VEXA_TASK_INPUT_JSON={\"k\":1}",
      "EMPTY=",  "FOO=2",      "PATH=/usr/bin"};
  EXPECT_EQ(BuildEnvironmentBlock(inherited, "{\"k\":1}", env), expected);
}

TEST(SyntheticProgress, Formula) {
  struct Case {
    long long elapsed;
    int32_t timeout;
    int32_t expected;
  };
  // The value is 10 + elapsed * 85 / timeout in whole numbers, held at 95. For 2000 of 10000 ms
  // that is 10 + 17 = 27, and 9999 gives 10 + 84 = 94. In the last case the product is
  // 255,000,000,000, which needs 64-bit arithmetic.
  const Case cases[] = {
      {0, 10000, 10},     {2000, 10000, 27},  {9999, 10000, 94},
      {10000, 10000, 95}, {50000, 10000, 95}, {3000000000LL, 2147483647, 95},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urt_internal::SyntheticProgress(c.elapsed, c.timeout), c.expected) << c.elapsed;
  }
}

TEST(RunWindowsProcess, StartFailuresCarryTheSystemCode) {
  // The clock value in the name keeps runs that share the temporary folder apart.
  fs::path plain = fs::temp_directory_path() /
                   ("urt-runner-plain-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::ofstream(plain) << "text\n";
  // The file exists and can be read but has no execute permission, which separates code 13 from
  // the "not found" code 2.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    std::string working_dir;
    std::string message;
  };
  // Code 2 has three sources here: a bare name that the search does not find, a missing absolute
  // path, and a missing working folder although the program itself exists.
  const Case cases[] = {
      {{"urt-no-such-program-5d1c"}, "", "CreateProcess failed: 2"},
      {{"/nonexistent/urt/prog"}, "", "CreateProcess failed: 2"},
      {{kChild}, "/nonexistent/urt/folder", "CreateProcess failed: 2"},
      {{plain.string()}, "", "CreateProcess failed: 13"},
  };
  for (const Case& c : cases) {
    RunArgs args;
    args.argv = c.argv;
    args.working_dir = c.working_dir;
    ExecutionResult r = RunChild(args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.stdout, "");
    // The result is an empty object even when nothing ran, so callers can look up keys without
    // checking for null.
    EXPECT_EQ(r.result, Json::object());
  }
  fs::remove(plain);
}

TEST(RunWindowsProcess, OkResultFromStdout) {
  ExecutionResult r = RunChild(Child({"print", "starting", "print", "", "print", "{\"ok\":true}"}));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.stdout, "starting\n{\"ok\":true}\n");  // the blank line is dropped
  EXPECT_EQ(r.result, Json::parse("{\"ok\":true}"));
  EXPECT_GT(r.duration_sec, 0.0);
}

TEST(RunWindowsProcess, ExitCodesAndOutcomes) {
  const std::string err800(800, 'e');
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool success;
    int32_t exit_code;
    std::string message;
  };
  // Only the failures take their message from standard error, which keeps its line feed and is cut
  // at 500 bytes. Exit code 4 and the printed code both count as requests for human input and
  // succeed. A child killed by a signal is reported as 128 plus the signal number, so SIGTERM
  // gives 128 + 15 = 143.
  const Case cases[] = {
      {"code 3 with stderr", {kChild, "eprint", "broken", "exit", "3"}, false, 3, "broken\n"},
      {"code 2, empty message, 800 bytes stderr",
       {kChild, "print", "{\"message\":\"\"}", "stderr-bytes", "800", "exit", "2"},
       false,
       2,
       std::string(500, 'e')},
      {"code 4", {kChild, "exit", "4"}, true, 4, "hitl_required"},
      {"human input on 0",
       {kChild, "print", "{\"code\":\"HITL_REQUIRED\"}"},
       true,
       0,
       "hitl_required"},
      {"silent failure", {kChild, "exit", "5"}, false, 5, "process failed"},
      {"killed by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, false, 143, "process failed"},
  };
  for (const Case& c : cases) {
    RunArgs args;
    args.argv = c.argv;
    ExecutionResult r = RunChild(args);
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(RunWindowsProcess, ProtocolProgressStopsSyntheticProgress) {
  ProgressLog log;
  // The 400 ms sleep leaves room for about eight passes of 50 ms, in which synthetic values would
  // appear if the protocol line had not stopped them.
  RunArgs args = Child(
      {"print", "# VEXA_PROGRESS 40", "print", "# VEXA_LOG hi", "sleep", "400", "print", "done"});
  args.timeout_ms = 10000;
  args.on_progress = log.callback();
  ExecutionResult r = RunChild(args);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout, "done\n");
  // Synthetic values may come before the line is read; none after it.
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back(), std::make_pair(int32_t{40}, std::string("running")));
  int protocol_calls = 0;
  // Counting by value works because the synthetic progress would need about 3.5 seconds of the 10
  // second limit to reach 40.
  for (auto& [p, m] : log.calls) protocol_calls += p == 40;
  EXPECT_EQ(protocol_calls, 1);
}

TEST(RunWindowsProcess, SyntheticProgressRisesWithinBounds) {
  ProgressLog log;
  RunArgs args = Child({"sleep", "600"});
  args.timeout_ms = 10000;
  args.on_progress = log.callback();
  ExecutionResult r = RunChild(args);
  EXPECT_TRUE(r.success);
  // A 600 ms sleep allows about twelve passes; asking for five tolerates a slow machine.
  ASSERT_GE(log.calls.size(), 5u);  // about one per 50 ms pass
  int32_t previous = 10;
  for (auto& [p, m] : log.calls) {
    EXPECT_EQ(m, "running");
    EXPECT_GE(p, previous);
    EXPECT_LE(p, 95);
    previous = p;
  }
  // Takes 1000 ms as the longest plausible run for the 600 ms child: 10 + 85000 / 10000 = 18 in
  // whole numbers.
  EXPECT_LE(previous, 10 + 1000 * 85 / 10000);
}

// Synthetic progress is a share of the time limit, so without a limit there is nothing to measure
// against and the callback stays silent.
TEST(RunWindowsProcess, NoTimeLimitMeansNoSyntheticProgress) {
  ProgressLog log;
  RunArgs args = Child({"sleep", "300"});
  args.timeout_ms = 0;
  args.on_progress = log.callback();
  ExecutionResult r = RunChild(args);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(log.calls.empty());
}

TEST(RunWindowsProcess, TimeoutKillsTheChild) {
  // Both texts are written before the sleep, so they are already in the pipes when the limit of
  // 300 ms strikes.
  RunArgs args = Child({"print", "{\"partial\":1}", "eprint", "late", "sleep", "5000"});
  args.timeout_ms = 300;
  auto start = Clock::now();
  ExecutionResult r = RunChild(args);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "process timeout");
  EXPECT_EQ(r.exit_code, 1);
  // The printed object is valid JSON, but after a timeout it is kept as output only and not taken
  // as the result. The message is likewise fixed and does not come from standard error.
  EXPECT_EQ(r.result, Json::object());
  EXPECT_EQ(r.stdout, "{\"partial\":1}\n");  // output so far stays
  EXPECT_EQ(r.stderr, "late\n");
}

TEST(RunWindowsProcess, CancelFromAnotherThread) {
  struct Case {
    std::string printed;
    std::string message;
  };
  // A cancelled child is a failure even when it asked for human input.
  const Case cases[] = {
      {"hello", "process failed"},
      {"{\"hitl_pending\":[1]}", "process failed"},
      {"{\"message\":\"stopped\",\"challenge\":{}}", "stopped"},
  };
  for (const Case& c : cases) {
    RunArgs args = Child({"print", c.printed, "sleep", "5000"});
    args.cancelled = std::make_shared<std::atomic<bool>>(false);
    // The thread copies the shared pointer, so the flag stays valid whatever happens to args. The
    // delay lets the child print before it is stopped.
    std::thread canceller([flag = args.cancelled] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      flag->store(true);
    });
    auto start = Clock::now();
    ExecutionResult r = RunChild(args);
    // Taken before the join, so that the time measured belongs to the run alone.
    long long took = MsSince(start);
    canceller.join();
    EXPECT_LT(took, 2000) << c.printed;
    EXPECT_FALSE(r.success) << c.printed;
    EXPECT_EQ(r.exit_code, 1) << c.printed;
    EXPECT_EQ(r.message, c.message) << c.printed;
    EXPECT_EQ(r.stdout, c.printed + "\n");
  }
}

TEST(RunWindowsProcess, StderrIsCappedStdoutIsNot) {
  // More than the cap of 4 * 1024 * 1024 = 4194304 bytes. The surplus must still be read and
  // thrown away, since a child facing a full pipe would block and never exit.
  ExecutionResult err = RunChild(Child({"stderr-bytes", "5000000"}));
  EXPECT_TRUE(err.success);
  EXPECT_EQ(err.stderr.size(), 4194304u);
  EXPECT_EQ(err.stderr.find_first_not_of('e'), std::string::npos);

  // The standard error step comes after the 100 million bytes, so "end" shows that the child got
  // through all of its output.
  ExecutionResult out = RunChild(Child({"stdout-bytes", "100000000", "eprint", "end"}));
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.stdout.size(), 100000000u);
  EXPECT_EQ(out.stderr, "end\n");
}

// The child prints the id of the process it started. A zombie is accepted as ended, because it
// runs no code and only waits for its parent to collect it.
TEST(RunWindowsProcess, GrandchildDoesNotOutliveTheRun) {
  ExecutionResult r = RunChild(Child({"grandchild", "30000"}));
  EXPECT_TRUE(r.success);
  int pid = std::stoi(r.stdout);
  EXPECT_TRUE(WaitGoneOrZombie(pid, 2000)) << pid;
}

TEST(RunWindowsProcess, EscapedGrandchildHoldingThePipesDoesNotHoldTheRun) {
  auto start = Clock::now();
  // The escaped process keeps the pipes open for 3 seconds, so end of file comes too late for the
  // 2 second bound. The run has to finish on the child's exit instead of waiting for the pipes to
  // close.
  ExecutionResult r = RunChild(Child({"escaped-grandchild", "3000", "print", "{\"ok\":1}"}));
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.result, Json::parse("{\"ok\":1}"));
}

// Ids of the running processes whose argv holds `marker`. Processes come
// and go while /proc is read: one that vanishes midway is simply not listed.
std::vector<int> ProcessesWithMarker(const std::string& marker) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc looks the same as no match. The daemon test also demands that a match was
  // seen during the run, so it would fail here and not pass by accident.
  if (proc == nullptr) return pids;
  while (struct dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Process folders in /proc have names made of digits only; this also ensures that the stoi
    // below gets a number.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // The arguments in cmdline are separated by zero bytes, which std::string holds without
    // trouble. The marker lies within one argument, so a plain search finds it. A zombie has an
    // empty cmdline and is not listed.
    if (text.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return pids;
}

// A package that daemonises a process (own session, its parent gone, stdio
// on /dev/null) leaves nothing running once the run has ended, whichever
// way it ends.
TEST(RunWindowsProcess, NoDescendantOutlivesTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> after_daemon;
    int32_t timeout_ms;
    bool cancel;
    urt_internal::RunEnd end;
  };
  // One case for each way a started run can end. The cancel case prints 50 after the daemon step,
  // and the callback uses that as its signal. With a 20 second limit the synthetic value would
  // need over 9 seconds to reach 50, so it cannot trigger the cancel early.
  const Case cases[] = {
      {"exit",
       {"sleep", "200", "print", "{\"ok\":1}"},
       20000,
       false,
       urt_internal::RunEnd::kExited},
      {"timeout", {"sleep", "30000"}, 1000, false, urt_internal::RunEnd::kTimedOut},
      {"cancel",
       {"print", "# VEXA_PROGRESS 50", "sleep", "30000"},
       20000,
       true,
       urt_internal::RunEnd::kCancelled},
  };
  for (const Case& c : cases) {
    // The host's process id and the case name keep the marker unique among parallel test programs
    // and among the cases.
    const std::string marker =
        "urt-daemon-marker-" + std::to_string(::getpid()) + "-" + std::string(c.name);
    // The marker is also an argument of the started child, so the search covers the child as well
    // as what it leaves behind.
    std::vector<std::string> steps = {"daemon", marker};
    steps.insert(steps.end(), c.after_daemon.begin(), c.after_daemon.end());
    RunArgs args = Child(steps);
    args.timeout_ms = c.timeout_ms;
    args.cancelled = std::make_shared<std::atomic<bool>>(false);
    bool seen_running = false;
    // Runs on this thread during the call below, so the plain bool needs no lock and the locals
    // captured by reference are still alive.
    args.on_progress = [&](int32_t percent, const std::string&) {
      if (!ProcessesWithMarker(marker).empty()) seen_running = true;
      if (c.cancel && percent == 50) args.cancelled->store(true);
    };
    // Starts with a value that none of the cases expects, so a run that never writes its end is
    // noticed.
    urt_internal::RunEnd end = urt_internal::RunEnd::kStartFailed;
    auto start = Clock::now();
    ExecutionResult r =
        RunWindowsProcess(args.argv, args.working_dir, args.input_json, args.stdin_text,
                          args.timeout_ms, args.cancelled, args.on_progress, args.env, &end);
    EXPECT_LT(MsSince(start), 10000) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_TRUE(seen_running) << c.name << ": the daemon never ran";
    // Checked right after the return with no waiting, so the runner must have cleared up all
    // descendants before it hands back the result.
    EXPECT_EQ(ProcessesWithMarker(marker), std::vector<int>{}) << c.name;
  }
}

TEST(RunWindowsProcess, StdinTextReachesTheChild) {
  std::string input;
  // One MiB is more than a pipe holds by default on Linux. The child echoes while it reads, so
  // writing all input before reading any output would leave both sides blocked.
  for (int i = 0; input.size() < (1 << 20); ++i) input += "row " + std::to_string(i) + "\n";
  RunArgs args = Child({"echo-stdin"});
  args.stdin_text = input;
  ExecutionResult r = RunChild(args);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout, input);
}

TEST(RunWindowsProcess, StdinToAChildThatNeverReads) {
  // Too much for the pipe to take while nobody reads, so in neither half of the test can the write
  // complete.
  std::string input(1 << 20, 'i');
  // Exits at once: the host survives the broken pipe and reports the code.
  RunArgs quits = Child({"exit", "6"});
  quits.stdin_text = input;
  ExecutionResult r = RunChild(quits);
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.message, "process failed");

  // Keeps running: the full pipe does not block the time-out.
  RunArgs sleeps = Child({"sleep", "5000"});
  sleeps.stdin_text = input;
  sleeps.timeout_ms = 300;
  auto start = Clock::now();
  ExecutionResult t = RunChild(sleeps);
  // The child would sleep for 5 seconds; a writer stuck on the full pipe would miss the 300 ms
  // limit and this bound with it.
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(t.message, "process timeout");
  EXPECT_EQ(t.exit_code, 1);
}

TEST(RunWindowsProcess, ChildSeesOnlyStandardDescriptors) {
  // Opened without close-on-exec, this descriptor would pass into the child unless the runner
  // closes it there.
  std::FILE* extra = std::fopen("/dev/null", "r");  // no close-on-exec
  ASSERT_NE(extra, nullptr);
  // Standard input text needs a pipe of its own, whose ends could leak as well, so both ways are
  // tried.
  for (bool with_stdin : {false, true}) {
    RunArgs args = Child({"report"});
    if (with_stdin) args.stdin_text = "x";
    ExecutionResult r = RunChild(args);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.result["fds"], Json::parse("[0,1,2]")) << "stdin text: " << with_stdin;
  }
  std::fclose(extra);
}

TEST(RunWindowsProcess, EnvironmentBlockAndWorkingFolder) {
  ::setenv("URT_RUNNER_INHERITED", "kept", 1);
  ::setenv("URT_RUNNER_REPLACED", "old", 1);
  ::setenv("VEXA_TASK_INPUT_JSON", "from-host", 1);
  RunArgs args = Child({"report"});
  args.input_json = "{\"x\":[1,\"\xC3\xA9\"]}";
  // Covers a replaced name, an added variable with an empty value, an attempt to override the
  // input JSON, and a name that cannot be written as an entry.
  args.env = {{"URT_RUNNER_REPLACED", "new"},
              {"URT_RUNNER_ADDED", ""},
              {"VEXA_TASK_INPUT_JSON", "spoof"},
              {"BAD=KEY", "v"}};
  fs::path folder = fs::temp_directory_path();
  args.working_dir = folder.string();
  // The host's variables are removed straight after the run, before the ASSERT can leave the test,
  // so later tests do not inherit them.
  ExecutionResult r = RunChild(args);
  ::unsetenv("URT_RUNNER_INHERITED");
  ::unsetenv("URT_RUNNER_REPLACED");
  ::unsetenv("VEXA_TASK_INPUT_JSON");
  ASSERT_TRUE(r.success) << r.message;
  const Json& env = r.result["env"];
  EXPECT_EQ(env["URT_RUNNER_INHERITED"], "kept");
  EXPECT_EQ(env["URT_RUNNER_REPLACED"], "new");
  EXPECT_EQ(env["URT_RUNNER_ADDED"], "");
  EXPECT_EQ(env["VEXA_TASK_INPUT_JSON"], args.input_json);
  // Written out unchecked, the name "BAD=KEY" would reach the child as the variable BAD with the
  // value "KEY=v".
  EXPECT_FALSE(env.contains("BAD"));
  int input_entries = 0;
  // Counts the raw entries, because an object keyed by name would hide a second entry for the same
  // variable.
  for (const Json& entry : r.result["env_entries"]) {
    input_entries += entry.get<std::string>().rfind("VEXA_TASK_INPUT_JSON=", 0) == 0;
  }
  EXPECT_EQ(input_entries, 1);
  // The temporary folder may be reached through a symbolic link, while the child reports the
  // resolved path, so the expected path is resolved too.
  EXPECT_EQ(r.result["cwd"], fs::canonical(folder).string());
}

TEST(RunWindowsProcess, EmptyWorkingFolderIsTheHostsAndBareNamesUseHostPath) {
  RunArgs args;
  args.argv = {"sh", "-c", "pwd"};
  // If the program were looked up with this value, "sh" would not be found and the start would
  // fail with code 2. The shell has pwd built in, so it needs no search path.
  args.env = {{"PATH", "/urt/nowhere"}};  // the child's PATH does not pick the program
  ExecutionResult r = RunChild(args);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.stdout, fs::current_path().string() + "\n");
}

}  // namespace
}  // namespace urt
