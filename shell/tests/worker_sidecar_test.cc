/*
 * Checks how the shell finds, starts, watches and stops its worker process, using a fake worker
 * installed in a temporary folder. Most supervisor tests build a Fixture, let Env tie the
 * supervisor to the fixture's store, sidecar and event log, call Run, and then compare the logged
 * events in order. The fake worker leaves a JSON record in its folder, and the tests take its pid,
 * arguments and working folder from there, independently of what the supervisor reports. Readiness
 * comes from a replaced port probe where a test needs a fixed sequence of answers. The last tests
 * cover the pid file, which lets a later shell recognise a worker left behind by an earlier one.
 */
#include "services/worker_sidecar.h"

#include <gtest/gtest.h>

#include <map>

#include "ondrik/platform/process.h"
#include "services/worker_sidecar_pidfile.h"
#include "worker_test_support.h"

namespace ondrik::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::EnvOf;
using testing::EventLog;
using testing::TempDir;
namespace fs = std::filesystem;

// A probe that answers from a list, then repeats its last answer.
std::function<bool()> ScriptedProbe(std::vector<bool> answers) {
  // The position and the lock sit behind shared pointers because std::function copies its
  // callable: all copies then advance through one list. The lock allows calls from more than one
  // thread.
  auto state = std::make_shared<std::pair<std::vector<bool>, size_t>>(std::move(answers), 0);
  auto mu = std::make_shared<std::mutex>();
  return [state, mu] {
    std::lock_guard<std::mutex> lock(*mu);
    auto& [list, at] = *state;
    // The index is held at the last element, so {false, true} answers false, true, true and so on.
    // The list must not be empty, since size() - 1 would wrap around.
    bool answer = list[std::min(at, list.size() - 1)];
    ++at;
    return answer;
  };
}

// Builds the expected payload with the keys in the order that the snapshot test below fixes as
// text. error and mode are JSON values rather than strings so that a caller can pass nullptr for
// null.
ordered_json StatusJson(std::string stage, int percent, std::string message, bool ready,
                        ordered_json error, ordered_json mode) {
  ordered_json out;
  out["stage"] = stage;
  out["percent"] = percent;
  out["message"] = message;
  out["ready"] = ready;
  out["error"] = error;
  out["runtimeMode"] = mode;
  return out;
}

// Holds what a supervisor test inspects after the run. The store and the sidecar are shared
// pointers because Env gives the same objects to the supervisor; a test reads the result from
// f.store and stops the child through f.sidecar. temp is declared first and so is destroyed last
// among the members.
struct Fixture {
  TempDir temp;
  EventLog log;
  std::shared_ptr<WorkerStatusStore> store = std::make_shared<WorkerStatusStore>();
  std::shared_ptr<WorkerSidecar> sidecar = std::make_shared<WorkerSidecar>();

  // Shortens the pauses to milliseconds so that a run ends quickly. The port is asked for anew on
  // each call, so a test that needs the number reads it from env.settings before moving env into
  // the supervisor.
  WorkerSupervisorEnv Env(std::map<std::string, std::string> vars) {
    WorkerSupervisorEnv e;
    e.settings.port = testing::FreePort();
    e.settings.ready_pause = 5ms;
    e.settings.stale_wait = 200ms;
    e.settings.stale_pause = 5ms;
    e.settings.probe_timeout = 200ms;
    e.search.env = EnvOf(std::move(vars));
    e.store = store;
    e.sidecar = sidecar;
    e.emit = log.Sink();
    return e;
  }
  // The default script keeps the fake worker from listening, so tests that use it decide readiness
  // through port_open alone.
  fs::path WorkerDir(const std::string& script = R"({"listen": false})") {
    fs::path dir = temp.Path() / "w";
    testing::InstallFakeWorker(dir);
    testing::WriteText(dir / "fake_worker_script.json", script);
    return dir;
  }
};

// Polls up to five seconds for the record, because the child writes it some time after the spawn.
// A result of 0 means that none appeared, which callers catch with ASSERT_GT(pid, 0).
int RecordedPid(const fs::path& dir) {
  fs::path record = dir / "fake_worker_record.json";
  if (!testing::WaitUntil([&] { return fs::exists(record); }, 5s)) return 0;
  return nlohmann::json::parse(testing::ReadText(record))["pid"].get<int>();
}

TEST(WorkerStatus, SnapshotBeforeTheFirstReport) {
  const std::string idle =
      R"({"stage":"idle","percent":0,"message":"Starting…","ready":false,"error":null,"runtimeMode":null})";
  // Comparing the dumped text fixes the key order and the explicit nulls as well as the values.
  EXPECT_EQ(ToJson(WorkerStatusStore().Snapshot()).dump(), idle);
  EXPECT_EQ(ToJson(worker_status_snapshot()).dump(), idle);
}

TEST(WorkerStatus, RuntimeModeFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string mode;
  };
  // The sidecar variable wins if it holds text after trimming; a blank or non-UTF-8 value falls
  // through to the second variable, and with neither the mode is "desktop". In the second case "
  // " is passed over and " Cloud " becomes "cloud".
  const std::vector<Case> cases = {
      {{}, "desktop"},
      {{{"VEXA_WORKER_SIDECAR_RUNTIME_MODE", "   "}, {"VEXA_WORKER_RUNTIME_MODE", " Cloud "}},
       "cloud"},
      {{{"VEXA_WORKER_SIDECAR_RUNTIME_MODE", "\tLab\n"}, {"VEXA_WORKER_RUNTIME_MODE", "cloud"}},
       "lab"},
      {{{"VEXA_WORKER_SIDECAR_RUNTIME_MODE", "\xff\xfe"}, {"VEXA_WORKER_RUNTIME_MODE", "Edge"}},
       "edge"},
      {{{"VEXA_WORKER_SIDECAR_RUNTIME_MODE", ""}}, "desktop"},
      {{{"VEXA_WORKER_RUNTIME_MODE", "Ünï"}}, "Ünï"},  // only ASCII letters are lowered
  };
  for (const Case& c : cases) EXPECT_EQ(worker_runtime_mode(EnvOf(c.vars)), c.mode);
}

TEST(WorkerFolder, SearchOrderAndTheExecutableTest) {
  TempDir temp;
  const fs::path empty = temp.Path() / "empty";
  const fs::path second = temp.Path() / "second";
  const fs::path third = temp.Path() / "third";
  fs::create_directories(empty);
  testing::WriteText(second / "worker", "x");
  testing::WriteText(third / "worker.exe", "x");
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<fs::path> found;
  };
  // The variables are tried in the order SORVI, QUARN, VEXA, and a folder counts only if it holds
  // an executable. In the first case the SORVI folder exists but is empty, so the QUARN folder is
  // found and the VEXA one is not reached.
  const std::vector<Case> cases = {
      {{{"SORVI_WORKER_DIR", empty.string()},
        {"QUARN_WORKER_DIR", second.string()},
        {"VEXA_WORKER_DIR", third.string()}},
       second},
      {{{"SORVI_WORKER_DIR", "  " + third.string() + "  "}, {"QUARN_WORKER_DIR", second.string()}},
       third},
      {{{"QUARN_WORKER_DIR", (temp.Path() / "missing").string()},
        {"VEXA_WORKER_DIR", third.string()}},
       third},
      {{{"SORVI_WORKER_DIR", "\xff" + second.string()}}, std::nullopt},  // not UTF-8: skipped
      {{{"SORVI_WORKER_DIR", "   "}}, std::nullopt},                     // blank: no folder
      {{{"SORVI_WORKER_DIR", empty.string()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    WorkerSearch search;
    search.env = EnvOf(c.vars);
    // Points PROGRAMDATA at a folder that does not exist. Otherwise a worker installed in the
    // machine's default folder could be found in the cases that expect no result.
    search.env = [base = EnvOf(c.vars),
                  root = temp.Path()](const std::string& name) -> std::optional<std::string> {
      if (name == "PROGRAMDATA") return (root / "no-programdata").string();
      return base(name);
    };
    EXPECT_EQ(LocateWorkerDir(search), c.found) << (c.vars.empty() ? "" : c.vars.begin()->second);
  }
}

TEST(WorkerFolder, SubFolderExecutableAndWorkerExeFirst) {
  TempDir temp;
  const fs::path top = temp.Path() / "top";
  testing::WriteText(top / "readme.txt", "x");
  // The empty folder sorts ahead of bin, so the search has to go past a sub-folder without an
  // executable. The answer is the sub-folder itself, not top.
  fs::create_directories(top / "aaa-empty");
  testing::WriteText(top / "bin" / "worker.exe", "x");
  EXPECT_EQ(worker_dir_has_exe(top), top / "bin");
  EXPECT_EQ(worker_dir_has_exe(temp.Path() / "nowhere"), std::nullopt);

  // A folder named "worker" is not the executable.
  const fs::path folder_named = temp.Path() / "folder_named";
  fs::create_directories(folder_named / "worker");
  EXPECT_EQ(worker_dir_has_exe(folder_named), std::nullopt);

  const fs::path both = temp.Path() / "both";
  testing::WriteText(both / "worker", "x");
  EXPECT_EQ(WorkerExecutable(both), both / "worker");
  // Adding worker.exe beside an existing worker changes the answer, which shows that the .exe name
  // is looked for first.
  testing::WriteText(both / "worker.exe", "x");
  EXPECT_EQ(WorkerExecutable(both), both / "worker.exe");
}

TEST(WorkerFolder, CandidatesBeyondTheEnvironment) {
  TempDir temp;
  const fs::path machine = temp.Path() / "pd" / "VEXA" / "current";
  // Of the folders expected below only this one is created. The others are listed although they do
  // not exist, so whoever uses the list has to test each entry.
  fs::create_directories(machine);
  WorkerSearch search;
  search.env = EnvOf({{"PROGRAMDATA", (temp.Path() / "pd").string()}});
  search.resource_folder = temp.Path() / "res";
  search.program_folder = temp.Path() / "bin";
  std::vector<fs::path> expected = {temp.Path() / "res" / "runtime" / "worker",
                                    temp.Path() / "res" / "worker",
                                    temp.Path() / "bin" / "resources" / "runtime" / "worker",
                                    temp.Path() / "bin" / "resources" / "worker", machine};
  EXPECT_EQ(WorkerDirCandidates(search), expected);

  // Developer builds: P and its ancestors (at most ten), then the fixed folder.
  search.developer_steps = true;
  search.developer_folder = "/opt/dev-worker";
  search.program_folder = fs::path("/a/b");
  search.resource_folder.reset();
  std::vector<fs::path> dev = WorkerDirCandidates(search);
  // The two resources folders come first, then each of /a/b, /a and / gives a pair: its own worker
  // folder and the one beside it. The walk ends at the root after three steps, well under the
  // limit of ten. Paths compare by their text, so "/a/b/../worker" and "/a/worker" are separate
  // entries although they can name the same place.
  const std::vector<fs::path> walk = {"/a/b/resources/runtime/worker",
                                      "/a/b/resources/worker",
                                      "/a/b/worker/build-windows/bin/Release",
                                      "/a/b/../worker/build-windows/bin/Release",
                                      "/a/worker/build-windows/bin/Release",
                                      "/a/../worker/build-windows/bin/Release",
                                      "/worker/build-windows/bin/Release",
                                      "/../worker/build-windows/bin/Release",
                                      "/opt/dev-worker",
                                      machine};
  EXPECT_EQ(dev, walk);

  // Without PROGRAMDATA the per-machine folder is /var/lib/VEXA/current,
  // tried only when it exists.
  WorkerSearch bare;
  bare.env = EnvOf({});
  auto bare_list = WorkerDirCandidates(bare);
  // The expectation follows the machine the test runs on, so it holds with or without an installed
  // worker.
  EXPECT_EQ(bare_list.empty(), !fs::exists("/var/lib/VEXA/current"));
}

TEST(WorkerSupervisor, ReadyAfterThreeFailedProbesGivesNoWaitReport) {
  Fixture f;
  fs::path dir = f.WorkerDir();
  WorkerSupervisorEnv env = f.Env({{"SORVI_WORKER_DIR", dir.string()}});
  const std::string port = std::to_string(env.settings.port);
  // One probe in the stale wait, then three failures and the answer.
  env.port_open = ScriptedProbe({false, false, false, false, true});
  auto supervisor = std::make_shared<WorkerSupervisor>(std::move(env));
  supervisor->Run();

  const std::string mode = "desktop";
  const ordered_json locate =
      StatusJson("locate", 10, "Locating worker runtime…", false, nullptr, mode);
  const ordered_json spawn = StatusJson(
      "spawn", 40, "Starting worker (desktop) from " + dir.string() + "…", false, nullptr, mode);
  const ordered_json ready =
      StatusJson("ready", 100, "Worker ready (:" + port + ", mode=desktop)", true, nullptr, mode);
  auto events = f.log.Events();
  // Exactly four events: progress for locate, spawn and ready, then the separate ready event with
  // the same payload as the last progress. A wait report after the three failed probes would make
  // it five.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "worker-sidecar:progress");
  EXPECT_EQ(events[0].payload, locate);
  EXPECT_EQ(events[1].payload, spawn);
  EXPECT_EQ(events[2].name, "worker-sidecar:progress");
  EXPECT_EQ(events[2].payload, ready);
  EXPECT_EQ(events[3].name, "worker-sidecar:ready");
  EXPECT_EQ(events[3].payload, ready);
  EXPECT_EQ(ToJson(f.store->Snapshot()), ready);

  // The child runs in D and is recorded; the exit hook stops it.
  const int pid = RecordedPid(dir);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(platform::ProcessIsRunning(pid));
  EXPECT_TRUE(fs::exists(WorkerPidFile(dir)));
  // Stopping also removes the pid file, so the next shell finds no record to clear.
  stop_worker_sidecar(*f.sidecar);
  EXPECT_FALSE(platform::ProcessIsRunning(pid));
  EXPECT_FALSE(fs::exists(WorkerPidFile(dir)));
}

TEST(WorkerSupervisor, NeverReadyReportsWaitsThenTheTimeOut) {
  Fixture f;
  fs::path dir = f.WorkerDir();
  WorkerSupervisorEnv env =
      f.Env({{"SORVI_WORKER_DIR", dir.string()}, {"VEXA_WORKER_RUNTIME_MODE", "Cloud"}});
  // The limit appears in the error text in whole seconds, so 1000ms is expected as "within 1s"
  // below. The short pause leaves room for at least nine wait reports in that time.
  env.settings.ready_wait = 1000ms;
  env.settings.ready_pause = 2ms;
  const int port = env.settings.port;
  env.port_open = [] { return false; };
  std::make_shared<WorkerSupervisor>(std::move(env))->Run();

  std::vector<int> percents;
  std::vector<EventLog::Event> events = f.log.Events();
  for (const auto& e : events) {
    if (e.name == "worker-sidecar:progress" && e.payload["stage"] == "wait") {
      percents.push_back(e.payload["percent"].get<int>());
      EXPECT_EQ(e.payload["message"],
                "Waiting for worker http://127.0.0.1:" + std::to_string(port) + "…");
      EXPECT_EQ(e.payload["runtimeMode"], "cloud");
    }
  }
  ASSERT_GE(percents.size(), 9u) << "too few probes in a second";
  // Wait reports climb by 5 from 60 and stop at 95: the eighth is 60 + 7 * 5 = 95 and the ninth
  // stays there. 100 is kept for the final ready or error report.
  const std::vector<int> rising = {60, 65, 70, 75, 80, 85, 90, 95, 95};
  EXPECT_EQ(std::vector<int>(percents.begin(), percents.begin() + 9), rising);
  for (size_t i = 9; i < percents.size(); ++i) EXPECT_EQ(percents[i], 95);

  const std::string text = "worker not ready within 1s (:" + std::to_string(port) + ")";
  ASSERT_GE(events.size(), 2u);
  // A failure is told twice with one payload: first as progress, then as the error event. The text
  // fills both message and error, and ready stays false.
  const auto& last = events.back();
  const auto& before = events[events.size() - 2];
  EXPECT_EQ(last.name, "worker-sidecar:error");
  EXPECT_EQ(before.name, "worker-sidecar:progress");
  EXPECT_EQ(last.payload, StatusJson("error", 100, text, false, text, "cloud"));
  EXPECT_EQ(before.payload, last.payload);

  // The child stays held and is still stopped on exit.
  const int pid = RecordedPid(dir);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(platform::ProcessIsRunning(pid));
  stop_worker_sidecar(*f.sidecar);
  EXPECT_FALSE(platform::ProcessIsRunning(pid));
}

TEST(WorkerSupervisor, StartsTheRealWorkerWithItsArguments) {
  struct Case {
    bool config;
    // The arguments expected after the program name. The empty string holds the place of the
    // config path, which is filled in once the temporary folder is known.
    std::vector<std::string> tail;
  };
  for (const Case& c : std::vector<Case>{{false, {"--runtime-mode", "cloud"}},
                                         {true, {"--config", "", "--runtime-mode", "cloud"}}}) {
    Fixture f;
    WorkerSupervisorEnv env = f.Env({{"VEXA_WORKER_RUNTIME_MODE", " Cloud "}});
    // port_open is not replaced here, so the supervisor's own probe has to see the port that this
    // script names, opened after a delay.
    fs::path dir = f.WorkerDir(R"({"listen_delay_ms": 150, "port": )" +
                               std::to_string(env.settings.port) + "}");
    // The environment is set a second time because each step needs the one before: Env picks the
    // port, the script needs that port, and only then does the folder exist for QUARN_WORKER_DIR
    // to name.
    env.search.env =
        EnvOf({{"VEXA_WORKER_RUNTIME_MODE", " Cloud "}, {"QUARN_WORKER_DIR", dir.string()}});
    std::vector<std::string> tail = c.tail;
    if (c.config) {
      testing::WriteText(dir / "config" / "config.conf", "x=1\n");
      tail[1] = (dir / "config" / "config.conf").string();
    }
    env.settings.ready_pause = 20ms;
    std::make_shared<WorkerSupervisor>(std::move(env))->Run();
    // No waiting time is needed: Run returns only after its last report, so the event is either in
    // the log by now or will not come.
    ASSERT_TRUE(f.log.WaitFor("worker-sidecar:ready", 0ms)) << f.log.Events().back().payload.dump();

    auto record = nlohmann::json::parse(testing::ReadText(dir / "fake_worker_record.json"));
    std::vector<std::string> argv = record["argv"];
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(fs::path(argv[0]), fs::absolute(dir / "worker"));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), tail);
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, while a process reports its resolved working folder.
    EXPECT_EQ(fs::canonical(record["cwd"].get<std::string>()), fs::canonical(dir));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "logs"));
    auto pid_record = ReadWorkerPidFile(WorkerPidFile(dir));
    ASSERT_TRUE(pid_record.has_value());
    EXPECT_EQ(pid_record->pid, record["pid"].get<int>());
    // The pid file stores the resolved path of the executable beside the pid, which ties the
    // record to this folder's worker and not just to a number.
    EXPECT_EQ(pid_record->exe, fs::canonical(dir / "worker").string());
    stop_worker_sidecar(*f.sidecar);
    EXPECT_FALSE(platform::ProcessIsRunning(pid_record->pid));
  }
}

TEST(WorkerSupervisor, NoFolderAndAFailedStartEndInAnErrorReport) {
  {
    Fixture f;
    // No worker variable is set and PROGRAMDATA leads nowhere, so the run ends after the locate
    // report and no spawn is announced.
    WorkerSupervisorEnv env = f.Env({{"PROGRAMDATA", (f.temp.Path() / "none").string()}});
    std::make_shared<WorkerSupervisor>(std::move(env))->Run();
    auto events = f.log.Events();
    ASSERT_EQ(events.size(), 3u);
    const std::string text = kWorkerNotFoundText;
    EXPECT_EQ(events[0].payload["stage"], "locate");
    EXPECT_EQ(events[1].name, "worker-sidecar:progress");
    EXPECT_EQ(events[1].payload, StatusJson("error", 100, text, false, text, "desktop"));
    EXPECT_EQ(events[2].name, "worker-sidecar:error");
    EXPECT_EQ(events[2].payload, events[1].payload);
    EXPECT_EQ(text,
              "worker runtime not found — set SORVI_WORKER_DIR or run sync-runtime-from-worker.ps1 "
              "-CopyWorker");
  }
  {
    Fixture f;
    const fs::path dir = f.temp.Path() / "noexec";
    testing::WriteText(dir / "worker", "#!/bin/sh\n");
    // Without any execute bit the start is refused even for root. The folder search still accepts
    // the file, so the failure comes at the spawn step, one event later than in the block above.
    fs::permissions(dir / "worker", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    WorkerSupervisorEnv env = f.Env({{"SORVI_WORKER_DIR", dir.string()}});
    std::make_shared<WorkerSupervisor>(std::move(env))->Run();
    auto events = f.log.Events();
    ASSERT_EQ(events.size(), 4u);
    const std::string text =
        "spawn worker failed: Permission denied (exe=" + (dir / "worker").string() + ")";
    EXPECT_EQ(events[1].payload["stage"], "spawn");
    EXPECT_EQ(events[2].payload, StatusJson("error", 100, text, false, text, "desktop"));
    // After a failed start nothing was handed to the sidecar, so there is no process to stop on
    // exit.
    EXPECT_EQ(f.sidecar->Take(), nullptr);
  }
}

TEST(WorkerSupervisor, StartsOnceOnly) {
  Fixture f;
  WorkerSupervisorEnv env = f.Env({{"PROGRAMDATA", (f.temp.Path() / "none").string()}});
  auto supervisor = std::make_shared<WorkerSupervisor>(std::move(env));
  EXPECT_TRUE(supervisor->Start());
  EXPECT_FALSE(supervisor->Start());
  ASSERT_TRUE(f.log.WaitFor("worker-sidecar:error", 5s));
  // Leaves time for a second run, if one had been started by mistake, to log its own locate
  // report. That report opens every run, so counting it counts the runs.
  std::this_thread::sleep_for(50ms);
  int locates = 0;
  for (const auto& e : f.log.Events()) locates += e.payload["stage"] == "locate" ? 1 : 0;
  EXPECT_EQ(locates, 1);
}

TEST(WorkerSupervisor, ExitDuringTheWaitStopsTheChildAndEndsQuietly) {
  Fixture f;
  fs::path dir = f.WorkerDir();
  WorkerSupervisorEnv env = f.Env({{"SORVI_WORKER_DIR", dir.string()}});
  // With 30 seconds to wait and a port that never opens, the run can end soon only because the
  // sidecar is stopped.
  env.settings.ready_wait = 30s;
  env.port_open = [] { return false; };
  auto supervisor = std::make_shared<WorkerSupervisor>(std::move(env));
  std::thread runner([supervisor] { supervisor->Run(); });
  // The record proves that the child is running before the stop, so the stop falls after the spawn
  // and not ahead of it.
  const int pid = RecordedPid(dir);
  ASSERT_GT(pid, 0);
  stop_worker_sidecar(*f.sidecar);
  runner.join();
  // Whether the child was held already or is handed in after the close, it
  // does not survive the exit.
  EXPECT_TRUE(testing::WaitUntil([&] { return !platform::ProcessIsRunning(pid); }, 3s));
  // A stop during the wait is not a failure, so neither a time-out nor an early end of the child
  // may be reported as an error.
  for (const auto& e : f.log.Events()) EXPECT_NE(e.payload["stage"], "error") << e.payload.dump();
}

// The record names a process; only a live worker of D itself is stopped.
TEST(StaleWorker, OnlyALiveWorkerOfTheFolderIsStopped) {
  TempDir temp;
  const fs::path dir = temp.Path() / "w";
  testing::InstallFakeWorker(dir);
  testing::WriteText(dir / "fake_worker_script.json", R"({"listen": false})");
  const fs::path other = temp.Path() / "other";
  testing::InstallFakeWorker(other);
  testing::WriteText(other / "fake_worker_script.json", R"({"listen": false})");

  auto start = [](std::vector<std::string> argv, const fs::path& cwd) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.working_dir = cwd.string();
    options.stdin_mode = platform::StdioMode::kNull;
    options.group = platform::GroupMode::kNewSession;
    auto started = platform::Spawn(options);
    EXPECT_TRUE(started.ok());
    return std::make_shared<platform::Process>(std::move(started.process));
  };

  struct Case {
    std::string name;
    // A function rather than a string, so the text is made when the loop reaches the case. The
    // captured processes are locals of the test and outlive the loop.
    std::function<std::string()> record;  // the file's content
    StaleWorker outcome;
    std::shared_ptr<platform::Process> process;
  };
  auto own = start({(dir / "worker").string()}, dir);
  // Stands for a pid that the system has given to another program: it is alive and even runs in
  // the worker's folder, but its program is not the worker.
  auto sleeper = start({"/bin/sleep", "30"}, dir);
  // A real worker of a different folder. The record claims this folder's executable for its pid,
  // so the running process itself has to be looked at, not just the record.
  auto foreign = start({(other / "worker").string()}, other);
  std::vector<Case> cases;
  cases.push_back(
      {"own worker",
       [&] { return std::to_string(own->pid()) + "\n" + (dir / "worker").string() + "\n"; },
       StaleWorker::kStopped, own});
  cases.push_back(
      {"sleep",
       [&] { return std::to_string(sleeper->pid()) + "\n" + (dir / "worker").string() + "\n"; },
       StaleWorker::kLeftAlone, sleeper});
  cases.push_back(
      {"worker of another folder",
       [&] { return std::to_string(foreign->pid()) + "\n" + (dir / "worker").string() + "\n"; },
       StaleWorker::kLeftAlone, foreign});
  // The pid lies above the highest one Linux can assign (4194304), so no process can have it.
  cases.push_back(
      {"dead pid", [] { return "999999999\n/x/worker\n"; }, StaleWorker::kDiscarded, nullptr});
  // Digits followed by letters make the whole record unreadable; it must not be taken as pid 12.
  cases.push_back({"garbage", [] { return "12ab\n"; }, StaleWorker::kDiscarded, nullptr});
  cases.push_back({"empty", [] { return ""; }, StaleWorker::kDiscarded, nullptr});
  // The fake worker of the other folder has to have started running its own
  // program (not still be on its way through exec).
  ASSERT_TRUE(
      testing::WaitUntil([&] { return fs::exists(other / "fake_worker_record.json"); }, 5s));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(dir / "fake_worker_record.json"); }, 5s));

  for (const Case& c : cases) {
    testing::WriteText(WorkerPidFile(dir), c.record());
    EXPECT_EQ(ClearStaleWorker(dir, 2000ms), c.outcome) << c.name;
    // The file goes away in every outcome, also when the process is left running. That is why the
    // call after the loop finds no record.
    EXPECT_FALSE(fs::exists(WorkerPidFile(dir))) << c.name;
    if (c.process) {
      EXPECT_EQ(platform::ProcessIsRunning(c.process->pid()), c.outcome != StaleWorker::kStopped)
          << c.name;
    }
  }
  EXPECT_EQ(ClearStaleWorker(dir, 2000ms), StaleWorker::kNoRecord);
  // These two were rightly left alone, so the test has to end them itself.
  sleeper->Terminate(1000);
  foreign->Terminate(1000);
}

TEST(StaleWorker, TheSupervisorStopsAWorkerLeftByAnEarlierShell) {
  Fixture f;
  fs::path dir = f.WorkerDir();
  platform::SpawnOptions options;
  options.argv = {(dir / "worker").string()};
  options.working_dir = dir.string();
  options.stdin_mode = platform::StdioMode::kNull;
  options.group = platform::GroupMode::kNewSession;
  auto earlier = platform::Spawn(options);
  ASSERT_TRUE(earlier.ok());
  const int old_pid = RecordedPid(dir);
  ASSERT_EQ(old_pid, earlier.process.pid());
  ASSERT_TRUE(WriteWorkerPidFile(dir, old_pid, dir / "worker"));
  // Removes the first worker's record so that the next RecordedPid waits for the one written by
  // the new worker instead of returning old_pid again.
  fs::remove(dir / "fake_worker_record.json");

  WorkerSupervisorEnv env = f.Env({{"SORVI_WORKER_DIR", dir.string()}});
  // The first answer goes to the wait after the old worker is stopped, the second makes the new
  // one ready at the first probe. Run may therefore return before the new worker has written its
  // record, and RecordedPid below polls for it.
  env.port_open = ScriptedProbe({false, true});
  std::make_shared<WorkerSupervisor>(std::move(env))->Run();
  EXPECT_FALSE(platform::ProcessIsRunning(old_pid));
  const int new_pid = RecordedPid(dir);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_EQ(ReadWorkerPidFile(WorkerPidFile(dir))->pid, new_pid);
  stop_worker_sidecar(*f.sidecar);
  EXPECT_FALSE(platform::ProcessIsRunning(new_pid));
}

}  // namespace
}  // namespace ondrik::shell
