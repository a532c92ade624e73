/*
 * Drives the console start-up sequence with a fake port probe, a fake launcher script and
 * temporary folders, and compares the reports it emits. A Fixture builds the launcher environment,
 * run_console_sidecar runs to its end, and Progress reduces the event log to the payloads a test
 * compares. The report tests cover a console that is already up, a launch that succeeds, and the
 * ways it can fail. The remaining tests call the pieces directly: default ports, report texts,
 * launcher choice, root search and the real port probe.
 */
#include "services/console_sidecar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "ondrik/platform/fixed_ports.h"
#include "services/shell_http.h"
#include "worker_test_support.h"

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::EnvOf;
using testing::EventLog;
using testing::ReadText;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteText;
namespace fs = std::filesystem;

// The shell's own defaults (what it binds, probes and starts the worker on)
// are the ports in effect: moved by ONDRIK_TEST_PORTS in a build that
// honours it, the fixed ones in any other build.
TEST(ConsoleSettingsTest, DefaultsTakeThePortsInEffect) {
  // Must come before the objects below are built, because their default ports are worked out at
  // construction.
  ASSERT_EQ(::setenv(platform::kTestPortsVariable, "shell=41001,console=41002,worker=41003", 1), 0);
  const bool honoured = platform::TestPortOverrideHonoured();
  EXPECT_EQ(ShellHttpStart{}.port, honoured ? 41001 : 18599);
  EXPECT_EQ(ShellHttpServer::Options{}.port, honoured ? 41001 : 18599);
  EXPECT_EQ(ConsoleSettings{}.port, honoured ? 41002 : 5199);
  EXPECT_EQ(WorkerSettings{}.port, honoured ? 41003 : 8086);
  // With the variable gone, newly built settings are back on the fixed ports in either kind of
  // build, so an earlier override must not be remembered.
  ASSERT_EQ(::unsetenv(platform::kTestPortsVariable), 0);
  EXPECT_EQ(ShellHttpStart{}.port, 18599);
  EXPECT_EQ(ConsoleSettings{}.port, 5199);
  EXPECT_EQ(WorkerSettings{}.port, 8086);
}

// On the fixed port the reports read as they always have; a moved port
// appears in the same places.
TEST(ConsoleSidecarTest, TextsNameTheProbedPort) {
  EXPECT_EQ(ConsoleAlreadyUpText(5199), "Customer Console :5199 已就绪");
  EXPECT_EQ(ConsoleLocateText(5199), "未检测到 :5199，尝试自动拉起 Duz Ivizuvu…");
  EXPECT_EQ(ConsoleWaitText(5199), "正在等待 Customer Console :5199…");
  EXPECT_EQ(ConsoleStartedText(5199), "Customer Console :5199 已拉起");
  EXPECT_EQ(ConsoleNoRootText(5199),
            "无法连接 http://127.0.0.1:5199。安装包壳依赖本机 Customer Console：请先在开发机执行 "
            "pnpm lab:start，或设置 SORVI_VEXA_ROOT / %LOCALAPPDATA%\\sorvi\\vexa-root.txt 指向 "
            "VEXA 仓库后重启。生产交付请用 HTTPS Console Origin 重新打包。");
  EXPECT_EQ(ConsoleNotUpText(5199),
            "自动拉起 Lab 后 :5199 仍未就绪。请手动：cd quarn-desktop; pnpm lab:start");
  EXPECT_EQ(ConsoleStartedText(41002), "Customer Console :41002 已拉起");
  // rfind with position 0 tests for a prefix. The rest of these long texts is compared in full
  // above, so only the part that carries the port is repeated.
  EXPECT_EQ(ConsoleNoRootText(41002).rfind("无法连接 http://127.0.0.1:41002。", 0), 0u);
  EXPECT_EQ(ConsoleNotUpText(41002).rfind("自动拉起 Lab 后 :41002 仍未就绪。", 0), 0u);
}

// Answers false `failures` times, then true.
std::function<bool()> ReadyAfter(int failures) {
  // Copies of a std::function must share one count, hence the shared pointer. With failures = 2
  // the calls see 0, 1 and 2 and answer false, false, true; with 0 the first call already answers
  // true.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [count, failures] { return count->fetch_add(1) >= failures; };
}

// A console checkout: the launcher script and the folder lantorhold.
fs::path MakeRoot(const fs::path& root, bool with_lantorhold = true) {
  // Without lantorhold the folder exists but does not pass has_start_lab_script, which the search
  // tests need for their failing root.
  WriteText(root / "quarn-desktop" / "scripts" / "start-lab.ps1", "# start-lab\n");
  if (with_lantorhold) fs::create_directories(root / "lantorhold");
  return root;
}

// A stand-in launcher that records its working folder and arguments.
fs::path RecordingLauncher(const fs::path& dir, const fs::path& record) {
  fs::path program = dir / "fake-powershell";
  // The script writes its working folder and then one argument per line to a .tmp file, and
  // renames it last. A test that waits for the record to exist therefore never reads a
  // half-written one.
  WriteText(program, "#!/bin/sh\npwd > '" + record.string() +
                         ".tmp'\nfor a in \"$@\"; do echo \"$a\" >> '" + record.string() +
                         ".tmp'; done\nmv '" + record.string() + ".tmp' '" + record.string() +
                         "'\n");
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
  return program;
}

// The keys are added in a fixed order because ordered_json keeps insertion order and compares by
// it. A nullptr error becomes a JSON null, so the key is present even on success.
ordered_json Payload(std::string stage, int percent, std::string message, bool ready,
                     ordered_json error) {
  ordered_json out;
  out["stage"] = stage;
  out["percent"] = percent;
  out["message"] = message;
  out["ready"] = ready;
  out["error"] = error;
  return out;
}

// The progress payloads in order; checks that every ready and error event
// follows a progress event with the same payload.
std::vector<ordered_json> Progress(EventLog& log) {
  std::vector<ordered_json> out;
  auto events = log.Events();
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "console-sidecar:progress") {
      out.push_back(e.payload);
      continue;
    }
    EXPECT_TRUE(e.name == "console-sidecar:ready" || e.name == "console-sidecar:error") << e.name;
    // Without this check, i - 1 would wrap around for the first event and index far outside the
    // list.
    if (i == 0) {
      ADD_FAILURE() << e.name << " without a progress event before it";
      continue;
    }
    EXPECT_EQ(events[i - 1].payload, e.payload) << e.name;
  }
  return out;
}

// The port the fixture's launcher probes (through a fake probe): not the
// fixed one, so that every report shows it names the port it probes.
constexpr int kProbedPort = 41002;

// Shared setup for the launcher tests: a temporary folder, an event log, and an environment whose
// search sees only the variables a test passes in.
struct Fixture {
  TempDir temp;
  EventLog log;
  ConsoleLauncherEnv Env(std::map<std::string, std::string> vars, std::function<bool()> probe) {
    ConsoleLauncherEnv env;
    env.settings.port = kProbedPort;
    // Keeps the pause between probes short, so a test with many failed probes still ends quickly.
    env.settings.ready_pause = 1ms;
    // The default program does not exist, so a test that reaches the launch without naming its own
    // launcher cannot start a real one.
    env.settings.programs = {(temp.Path() / "no-such-launcher").string()};
    env.search.env = EnvOf(std::move(vars));
    env.search.data_home = (temp.Path() / "data").string();
    env.emit = log.Sink();
    env.port_open = std::move(probe);
    return env;
  }
};

TEST(ConsoleSidecarTest, AlreadyUpIsOneReadyReport) {
  Fixture f;
  run_console_sidecar(f.Env({}, ReadyAfter(0)));
  EXPECT_EQ(Progress(f.log), (std::vector<ordered_json>{Payload(
                                 "ready", 100, ConsoleAlreadyUpText(kProbedPort), true, nullptr)}));
  // Two events for one report: the progress event and the ready event that repeats its payload.
  ASSERT_EQ(f.log.Events().size(), 2u);
  EXPECT_EQ(f.log.Events()[1].name, "console-sidecar:ready");
}

TEST(ConsoleSidecarTest, LaunchesWaitsAndReportsReadyAfterTwentyFailures) {
  Fixture f;
  fs::path root = MakeRoot(f.temp.Path() / "root");
  fs::path record = f.temp.Path() / "argv.txt";
  // The spaces after the root must be trimmed, as the spawn message below shows the bare path. Of
  // the 21 failures the first goes to the check for a console already up, which leaves twenty for
  // the wait.
  auto env = f.Env({{"SORVI_VEXA_ROOT", root.string() + "  "}}, ReadyAfter(21));
  env.settings.programs = {RecordingLauncher(f.temp.Path(), record).string()};
  run_console_sidecar(env);
  EXPECT_EQ(Progress(f.log),
            (std::vector<ordered_json>{
                Payload("locate", 15, ConsoleLocateText(kProbedPort), false, nullptr),
                Payload("spawn", 30, "启动 start-lab（" + root.string() + "）…", false, nullptr),
                Payload("wait", 48, ConsoleWaitText(kProbedPort), false, nullptr),
                Payload("wait", 56, ConsoleWaitText(kProbedPort), false, nullptr),
                Payload("ready", 100, ConsoleStartedText(kProbedPort), true, nullptr),
            }));
  // Readiness comes from the fake probe and not from the launcher, so the run can return before
  // the script has written its record.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }, 5s));
  const std::string script = (root / "quarn-desktop" / "scripts" / "start-lab.ps1").string();
  // The working folder comes first, then the arguments. -SkipOwned stands after the -File path, so
  // PowerShell hands it to the script instead of reading it as its own option.
  EXPECT_EQ(ReadText(record), (root / "quarn-desktop").string() +
                                  "\n-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" + script +
                                  "\n-SkipOwned\n");
}

TEST(ConsoleSidecarTest, TimeOutIsTheNotUpError) {
  Fixture f;
  fs::path root = MakeRoot(f.temp.Path() / "root");
  // The probe will not succeed within the test, so only ready_wait can end the run.
  auto env = f.Env({{"VEXA_ROOT", root.string()}}, ReadyAfter(1 << 30));
  env.settings.programs = {RecordingLauncher(f.temp.Path(), f.temp.Path() / "argv.txt").string()};
  env.settings.ready_wait = 50ms;
  env.settings.ready_pause = 5ms;
  run_console_sidecar(env);
  // The number of wait reports depends on timing, so only the last one is compared.
  auto reports = Progress(f.log);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), Payload("error", 100, ConsoleNotUpText(kProbedPort), false,
                                    ConsoleNotUpText(kProbedPort)));
}

TEST(ConsoleSidecarTest, MissingLauncherProgramIsTheSpawnError) {
  Fixture f;
  fs::path root = MakeRoot(f.temp.Path() / "root");
  auto env = f.Env({{"SORVI_VEXA_ROOT", root.string()}}, ReadyAfter(1 << 30));
  env.settings.programs = {"ondrik-no-such-powershell"};
  run_console_sidecar(env);
  // The tail is the system's text for ENOENT. The same string is used as message and as error.
  const std::string text = "spawn start-lab failed: No such file or directory";
  auto reports = Progress(f.log);
  // Locate, spawn and error: a failed start ends the run before any wait report.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back(), Payload("error", 100, text, false, text));
}

// "powershell" first, then "pwsh" (PowerShell's name outside Windows), as
// PATH finds them; with neither, "powershell" so that its start fails.
TEST(ConsoleSidecarTest, LauncherIsPowershellThenPwsh) {
  struct Case {
    std::vector<std::string> installed;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {{"powershell", "pwsh"}, "powershell"},
      {{"pwsh"}, "pwsh"},
      {{"powershell"}, "powershell"},
      {{}, "powershell"},
  };
  const char* old_path = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  for (const Case& c : cases) {
    // A fresh folder per case becomes the whole PATH, so a PowerShell installed on the machine
    // cannot affect the choice.
    TempDir bin;
    for (const std::string& name : c.installed) {
      WriteText(bin.Path() / name, "#!/bin/sh\n");
      fs::permissions(bin.Path() / name, fs::perms::owner_all, fs::perm_options::replace);
    }
    ::setenv("PATH", bin.Path().c_str(), 1);
    EXPECT_EQ(LauncherProgram(ConsoleSettings{}), c.chosen) << c.installed.size();
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// With no root the run goes from locate straight to the error, without a spawn report. Here the
// error field holds a fixed code, while the message holds the text for the user.
TEST(ConsoleSidecarTest, NoRootIsConsoleNotFound) {
  Fixture f;
  run_console_sidecar(f.Env({}, ReadyAfter(1 << 30)));
  EXPECT_EQ(Progress(f.log),
            (std::vector<ordered_json>{
                Payload("locate", 15, ConsoleLocateText(kProbedPort), false, nullptr),
                Payload("error", 100, ConsoleNoRootText(kProbedPort), false, "console_not_found"),
            }));
}

TEST(ConsoleSidecarTest, NonUtf8RootIsThePathError) {
  Fixture f;
  // The byte 0xFF never occurs in valid UTF-8, yet it is allowed in a Linux file name, so the
  // folder can be found but its path cannot be turned into text.
  fs::path root = MakeRoot(f.temp.Path() / "r\xff");
  auto env = f.Env({}, ReadyAfter(1 << 30));
  // No variable names a root here; it is found by going up one level from the program folder.
  env.search.program_folder = root / "quarn-desktop";
  run_console_sidecar(env);
  auto reports = Progress(f.log);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports.back(),
            Payload("error", 100, "start-lab path utf8", false, "start-lab path utf8"));
}

TEST(ConsoleSidecarTest, LauncherTest) {
  TempDir temp;
  EXPECT_TRUE(has_start_lab_script(MakeRoot(temp.Path() / "good")));
  EXPECT_FALSE(has_start_lab_script(MakeRoot(temp.Path() / "no-lantorhold", false)));
  fs::path folder_script = temp.Path() / "script-folder";
  // Here the script's path is itself a folder. Everything else is in place, so the test must
  // insist on a file and not merely on an existing path.
  fs::create_directories(folder_script / "quarn-desktop" / "scripts" / "start-lab.ps1");
  fs::create_directories(folder_script / "lantorhold");
  EXPECT_FALSE(has_start_lab_script(folder_script));
}

// The root search, one row per source and its edge.
TEST(ConsoleSidecarTest, RootSearch) {
  TempDir temp;
  // Two valid roots make it visible which source won; the bad one exists but lacks lantorhold.
  const fs::path good = MakeRoot(temp.Path() / "good");
  const fs::path good2 = MakeRoot(temp.Path() / "good2");
  const fs::path bad = MakeRoot(temp.Path() / "bad", false);
  const fs::path local = temp.Path() / "local";
  const fs::path data = temp.Path() / "data";
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // path under temp -> content
    std::optional<fs::path> program;
    std::optional<fs::path> developer;
    std::optional<fs::path> want;
  };
  // The rows follow the search order: variables, pointer files, program folder, developer folder.
  // A variable naming a missing folder passes to the next variable, but one naming an existing
  // folder that fails the test ends the variables, though not the search: with bad, then good, and
  // a pointer to good2, the answer is good2.
  const std::vector<Row> rows = {
      {"first variable",
       {{"SORVI_VEXA_ROOT", good.string()}, {"VEXA_ROOT", good2.string()}},
       {},
       {},
       {},
       good},
      {"blank variable skipped",
       {{"SORVI_VEXA_ROOT", "  "}, {"QUARN_VEXA_ROOT", good2.string()}},
       {},
       {},
       {},
       good2},
      {"missing folder skipped",
       {{"SORVI_VEXA_ROOT", (temp.Path() / "none").string()}, {"VEXA_ROOT", good.string()}},
       {},
       {},
       {},
       good},
      {"existing folder failing the test ends the environment",
       {{"SORVI_VEXA_ROOT", bad.string()}, {"VEXA_ROOT", good.string()}},
       {},
       {},
       {},
       std::nullopt},
      {"then the pointer files",
       {{"SORVI_VEXA_ROOT", bad.string()},
        {"VEXA_ROOT", good.string()},
        {"LOCALAPPDATA", local.string()}},
       {{"local/sorvi/vexa-root.txt", good2.string() + "\r\n"}},
       {},
       {},
       good2},
      {"sorvi pointer to a missing folder: Ondrik next",
       {{"LOCALAPPDATA", local.string()}},
       {{"local/sorvi/vexa-root.txt", (temp.Path() / "none").string()},
        {"local/Ondrik/vexa-root.txt", good.string()}},
       {},
       {},
       good},
      {"pointer not UTF-8: Ondrik next",
       {{"LOCALAPPDATA", local.string()}},
       {{"local/sorvi/vexa-root.txt", "\xff\xfe"},
        {"local/Ondrik/vexa-root.txt", good.string() + "\n"}},
       {},
       {},
       good},
      {"pointer files under the data folder without LOCALAPPDATA",
       {},
       {{"data/Ondrik/vexa-root.txt", good.string() + "\n"}},
       {},
       {},
       good},
      {"LOCALAPPDATA set: the data folder is not read",
       {{"LOCALAPPDATA", local.string()}},
       {{"data/Ondrik/vexa-root.txt", good.string()}},
       {},
       {},
       std::nullopt},
      {"program folder two levels below a root", {}, {}, good / "quarn-desktop" / "bin", {}, good},
      {"program folder is the root", {}, {}, good, {}, good},
      {"developer checkout", {}, {}, temp.Path() / "elsewhere", good2, good2},
      {"developer checkout failing the test", {}, {}, {}, bad, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Pointer files of an earlier row would otherwise be found by a later one, such as the row
    // that expects no root at all.
    fs::remove_all(local, ec);
    fs::remove_all(data, ec);
    for (const auto& [path, content] : row.files) WriteText(temp.Path() / path, content);
    ConsoleSearch search;
    search.env = EnvOf(row.env);
    search.data_home = data.string();
    search.program_folder = row.program;
    search.developer_folder = row.developer;
    // An empty optional is the expected answer where no source yields a valid root.
    EXPECT_EQ(LocateConsoleRoot(search), row.want);
  }
}

// Uses the real probe on real sockets, unlike the report tests: the same settings are tried on a
// listening port and then on a closed one.
TEST(ConsoleSidecarTest, PortProbeAgainstLoopback) {
  testing::LoopbackServer server;
  ConsoleSettings settings;
  settings.port = server.Start();
  EXPECT_TRUE(console_port_open(settings));
  testing::ClosedPort closed;
  settings.port = closed.Port();
  EXPECT_FALSE(console_port_open(settings));
}

}  // namespace
}  // namespace ondrik::shell
