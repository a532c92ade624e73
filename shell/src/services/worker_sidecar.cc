/*
 * Finds the worker program on disk, starts it as a child process and reports progress until its
 * port accepts connections. start_worker_sidecar() gathers the search folders and hands them to a
 * WorkerSupervisor, whose detached thread goes through Run(): locate, clear old workers, spawn,
 * wait. Each step publishes a WorkerSidecarStatus through Report(), which fills the shared status
 * store and then emits events to the page. The WorkerSidecar object links this thread to shell
 * exit: it holds the function that stops the child, and its Closed() state makes the thread give
 * up between steps.
 */
#include "services/worker_sidecar.h"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "lib/ascii.h"
#include "lib/browser_args.h"
#include "ondrik/platform/folders.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"
#include "ondrik/webview/app.h"
#include "services/worker_sidecar_pidfile.h"

#ifndef ONDRIK_DEV_SEARCH
// A build that doesn't define this leaves the developer steps of the search off.
#define ONDRIK_DEV_SEARCH 0
#endif
#ifndef ONDRIK_DEV_WORKER_DIR
#define ONDRIK_DEV_WORKER_DIR ""
#endif

namespace ondrik::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDefaultRuntimeMode = "desktop";
// Order matters here: WorkerDirCandidates() adds these folders in this sequence, and the first one
// that holds a worker wins.
constexpr const char* kWorkerDirVariables[] = {"SORVI_WORKER_DIR", "QUARN_WORKER_DIR",
                                               "VEXA_WORKER_DIR"};
constexpr const char* kRuntimeModeVariables[] = {"VEXA_WORKER_SIDECAR_RUNTIME_MODE",
                                                 "VEXA_WORKER_RUNTIME_MODE"};
constexpr const char* kDefaultProgramData = "/var/lib";
// Developer builds: P and up to nine of its ancestors.
constexpr int kAncestorFolders = 10;

// A variable that is set and valid UTF-8, trimmed; nothing otherwise.
std::optional<std::string> TrimmedVariable(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> raw = env(name);
  // A value that is only white space comes back as an empty string, not as nothing, so callers
  // test empty() as well.
  if (!raw || !IsValidUtf8(*raw)) return std::nullopt;
  return TrimAsciiSpace(*raw);
}

// A path that exists and is not a folder.
bool IsFile(const fs::path& path) {
  std::error_code ec;
  // The error-code overloads keep this from throwing; a path whose existence can't be determined
  // counts as no file.
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

bool HoldsExecutable(const fs::path& folder) {
  return IsFile(folder / "worker.exe") || IsFile(folder / "worker");
}

WorkerSidecarStatus MakeStatus(std::string stage, std::uint8_t percent, std::string message,
                               bool ready, std::optional<std::string> error, std::string mode) {
  WorkerSidecarStatus status;
  status.stage = std::move(stage);
  status.percent = percent;
  status.message = std::move(message);
  status.ready = ready;
  status.error = std::move(error);
  status.runtime_mode = std::move(mode);
  return status;
}

nlohmann::ordered_json OptionalText(const std::optional<std::string>& text) {
  // An absent text becomes JSON null, so the "error" and "runtimeMode" keys are present in every
  // payload.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

std::string WorkerSettings::WorkerBase() const {
  return "http://" + host + ":" + std::to_string(port);
}

nlohmann::ordered_json ToJson(const WorkerSidecarStatus& status) {
  nlohmann::ordered_json out;
  out["stage"] = status.stage;
  out["percent"] = status.percent;
  out["message"] = status.message;
  out["ready"] = status.ready;
  out["error"] = OptionalText(status.error);
  out["runtimeMode"] = OptionalText(status.runtime_mode);
  return out;
}

void WorkerStatusStore::Replace(const WorkerSidecarStatus& status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
}

WorkerSidecarStatus WorkerStatusStore::Snapshot() const {
  // Returns a copy made under the lock, so a reader never sees a status half replaced by the
  // supervisor's thread.
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::shared_ptr<WorkerStatusStore> GetWorkerStatusStore() {
  // The static is initialised once even when threads race to it, so all callers share one store.
  static const std::shared_ptr<WorkerStatusStore> store = std::make_shared<WorkerStatusStore>();
  return store;
}

WorkerSidecarStatus worker_status_snapshot() { return GetWorkerStatusStore()->Snapshot(); }

bool worker_port_open(const WorkerSettings& settings) {
  // Success shows only that something accepts connections on the port, not that it is the worker
  // just started. ClearOldWorkers() therefore waits for the port to fall silent before a spawn.
  return platform::TcpConnectProbe(settings.host, settings.port,
                                   static_cast<int>(settings.probe_timeout.count()));
}

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv. A variable set to nothing gives an empty string, unlike an unset one.
  return std::string(value);
}

// The first variable that isn't blank decides, in lower case: " Server " gives "server". A blank
// first variable falls through to the second, and with neither the mode is "desktop".
std::string worker_runtime_mode(const EnvLookup& env) {
  for (const char* name : kRuntimeModeVariables) {
    std::optional<std::string> value = TrimmedVariable(env, name);
    if (value && !value->empty()) return AsciiLower(*value);
  }
  return kDefaultRuntimeMode;
}

// Looks in the folder itself, then one level down and no deeper. Directory iteration has no set
// order, so when several subfolders hold a worker, which one is returned is unspecified. A missing
// or unreadable folder gives nothing, which lets LocateWorkerDir() pass in candidates that don't
// exist.
std::optional<fs::path> worker_dir_has_exe(const fs::path& folder) {
  if (HoldsExecutable(folder)) return folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // An entry that can't be examined is skipped with its own error code, so that it doesn't end
    // the scan.
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    if (HoldsExecutable(it->path())) return it->path();
  }
  return std::nullopt;
}

// Expects a folder accepted by worker_dir_has_exe(). "worker.exe" is preferred when both names
// exist; "worker" is returned without a check.
fs::path WorkerExecutable(const fs::path& dir) {
  if (IsFile(dir / "worker.exe")) return dir / "worker.exe";
  return dir / "worker";
}

WorkerSearch DefaultWorkerSearch() {
  WorkerSearch search;
  search.developer_steps = ONDRIK_DEV_SEARCH != 0;
  search.developer_folder = ONDRIK_DEV_WORKER_DIR;
  return search;
}

// Builds the list from most to least specific: environment variables, resource folder, program
// folder, developer folders, then the machine-wide folder. Only the last is checked for existence
// here.
std::vector<fs::path> WorkerDirCandidates(const WorkerSearch& search) {
  std::vector<fs::path> out;
  for (const char* name : kWorkerDirVariables) {
    std::optional<std::string> value = TrimmedVariable(search.env, name);
    // A blank value names no folder (it would mean the current one).
    if (value && !value->empty()) out.emplace_back(*value);
  }
  if (search.resource_folder) {
    out.push_back(*search.resource_folder / "runtime" / "worker");
    out.push_back(*search.resource_folder / "worker");
  }
  if (search.program_folder) {
    out.push_back(*search.program_folder / "resources" / "runtime" / "worker");
    out.push_back(*search.program_folder / "resources" / "worker");
  }
  if (search.developer_steps && search.program_folder) {
    fs::path d = *search.program_folder;
    for (int i = 0; i < kAncestorFolders; ++i) {
      out.push_back(d / "worker" / "build-windows" / "bin" / "Release");
      out.push_back(d / ".." / "worker" / "build-windows" / "bin" / "Release");
      // Stops at the top of the tree before the count runs out. From /a/b the loop visits /a/b, /a
      // and /, adding two candidates for each, and then breaks.
      if (d == d.root_path() || !d.has_parent_path() || d.parent_path() == d) break;
      d = d.parent_path();
    }
  }
  if (search.developer_steps && !search.developer_folder.empty())
    out.emplace_back(search.developer_folder);
  std::optional<std::string> program_data = search.env("PROGRAMDATA");
  // With PROGRAMDATA unset this is /var/lib/VEXA/current.
  fs::path machine =
      fs::path(program_data ? *program_data : kDefaultProgramData) / "VEXA" / "current";
  std::error_code ec;
  if (fs::exists(machine, ec)) out.push_back(machine);
  return out;
}

std::optional<fs::path> LocateWorkerDir(const WorkerSearch& search) {
  for (const fs::path& candidate : WorkerDirCandidates(search)) {
    if (auto found = worker_dir_has_exe(candidate)) return found;
  }
  return std::nullopt;
}

WorkerSupervisor::WorkerSupervisor(WorkerSupervisorEnv env) : env_(std::move(env)) {
  if (!env_.store) env_.store = GetWorkerStatusStore();
  // A private sidecar stands in when none is given, so Exiting(), ClearOldWorkers() and
  // SpawnWorker() can use the pointer without a null test.
  if (!env_.sidecar) env_.sidecar = std::make_shared<WorkerSidecar>();
}

// Returns false on a second call. The object must already be owned by a shared_ptr, since
// shared_from_this() throws otherwise.
bool WorkerSupervisor::Start() {
  if (started_.exchange(true)) return false;
  // The thread keeps the supervisor alive; it is never joined.
  std::thread([self = shared_from_this()] { self->Run(); }).detach();
  return true;
}

bool WorkerSupervisor::Probe() {
  return env_.port_open ? env_.port_open() : worker_port_open(env_.settings);
}

bool WorkerSupervisor::Exiting() const { return env_.sidecar->Closed(); }

void WorkerSupervisor::Report(WorkerSidecarStatus status) {
  // Stored before anything is emitted, so a page that reacts to an event by asking for the
  // snapshot gets this status or a newer one.
  env_.store->Replace(status);
  if (!env_.emit) return;
  const nlohmann::ordered_json payload = ToJson(status);
  env_.emit("worker-sidecar:progress", payload);
  // A ready or failed status goes out twice, first as progress and then under its own event name,
  // with the same payload.
  if (status.ready) env_.emit("worker-sidecar:ready", payload);
  if (status.error) env_.emit("worker-sidecar:error", payload);
}

void WorkerSupervisor::ClearOldWorkers(const fs::path& dir) {
  StopHeldWorker(*env_.sidecar);
  ClearStaleWorker(dir, env_.settings.stop_grace);
  // Waits until the port stops answering, for at most stale_wait. Otherwise WaitUntilReady() could
  // take an old worker's listener for the new one.
  const auto deadline = Clock::now() + env_.settings.stale_wait;
  while (Clock::now() < deadline && Probe()) {
    if (Exiting()) return;
    std::this_thread::sleep_for(env_.settings.stale_pause);
  }
}

bool WorkerSupervisor::SpawnWorker(const fs::path& dir, const std::string& mode) {
  const fs::path exe = WorkerExecutable(dir);
  const fs::path config = dir / "config" / "config.conf";
  platform::SpawnOptions options;
  std::error_code ec;
  // The child runs with dir as its working folder, so the program path is made absolute to keep
  // its meaning there. If that fails, the path is used as it was.
  fs::path program = fs::absolute(exe, ec);
  options.argv.push_back(ec ? exe.string() : program.string());
  if (IsFile(config)) {
    options.argv.push_back("--config");
    options.argv.push_back(config.string());
  }
  options.argv.push_back("--runtime-mode");
  options.argv.push_back(worker_runtime_mode(env_.search.env));
  options.working_dir = dir.string();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kNull;
  options.group = platform::GroupMode::kNewSession;
  platform::SpawnResult started = platform::Spawn(options);
  if (!started.ok()) {
    std::string text = "spawn worker failed: " + std::string(std::strerror(started.error)) +
                       " (exe=" + exe.string() + ")";
    Report(MakeStatus("error", 100, text, false, text, mode));
    return false;
  }
  // Written before Hold(), because Hold() may run the stop function at once and that function
  // deletes this file. The other order could leave a pid file behind for a stopped worker.
  WriteWorkerPidFile(dir, started.process.pid(), exe);
  // The shared pointer lets the stop function own the process handle after this method returns.
  // Its result is also the method's result, so Run() doesn't wait for a child that was not kept.
  auto child = std::make_shared<platform::Process>(std::move(started.process));
  const int grace_ms = static_cast<int>(env_.settings.stop_grace.count());
  const fs::path pid_file = WorkerPidFile(dir);
  // Once the shell has begun to exit, Hold() stops the child at once.
  return env_.sidecar->Hold([child, grace_ms, pid_file] {
    child->Terminate(grace_ms);
    std::error_code remove_ec;
    fs::remove(pid_file, remove_ec);
  });
}

void WorkerSupervisor::WaitUntilReady(const std::string& mode) {
  const WorkerSettings& s = env_.settings;
  const auto deadline = Clock::now() + s.ready_wait;
  const std::string port = std::to_string(s.port);
  for (int failed = 0;;) {
    // Exit is checked before the deadline and the probe, so a closing shell gets neither a ready
    // nor an error report from here.
    if (Exiting()) return;
    if (Clock::now() >= deadline) break;
    if (Probe()) {
      Report(MakeStatus("ready", 100, "Worker ready (:" + port + ", mode=" + mode + ")", true,
                        std::nullopt, mode));
      return;
    }
    ++failed;
    if (s.wait_report_every > 0 && failed % s.wait_report_every == 0) {
      // Progress climbs with the failed probes and stays below the 100 of the final states. With
      // wait_report_every at 10, the 10th failure reports 65, the 40th reports 95, and later ones
      // stay at 95.
      auto percent = static_cast<std::uint8_t>(55 + std::min(failed, 40));
      Report(MakeStatus("wait", percent,
                        "Waiting for worker http://" + s.host + ":" + port + "\u2026", false,
                        std::nullopt, worker_runtime_mode(env_.search.env)));
    }
    std::this_thread::sleep_for(s.ready_pause);
  }
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(s.ready_wait).count();
  std::string text = "worker not ready within " + std::to_string(limit) + "s (:" + port + ")";
  Report(MakeStatus("error", 100, text, false, text, mode));
}

// Body of the detached thread. Failures to locate or spawn a worker have already been reported
// when it returns, while an exit of the shell ends it silently.
void WorkerSupervisor::Run() {
  const std::string mode = worker_runtime_mode(env_.search.env);
  Report(MakeStatus("locate", 10, "Locating worker runtime\u2026", false, std::nullopt, mode));
  std::optional<fs::path> dir = LocateWorkerDir(env_.search);
  if (!dir) {
    Report(MakeStatus("error", 100, kWorkerNotFoundText, false, std::string(kWorkerNotFoundText),
                      mode));
    return;
  }
  std::error_code ec;
  fs::create_directories(*dir / "data" / "logs", ec);  // a failure is ignored
  ClearOldWorkers(*dir);
  if (Exiting()) return;
  Report(MakeStatus("spawn", 40, "Starting worker (" + mode + ") from " + dir->string() + "\u2026",
                    false, std::nullopt, mode));
  if (!SpawnWorker(*dir, mode)) return;
  WaitUntilReady(mode);
}

EventSink AppEventSink(webview::App& app) {
  std::shared_ptr<WorkerSidecar> state = app.State<WorkerSidecar>();
  // The sink keeps a reference to app, so app must outlive the supervisor's thread. With a sidecar
  // state present, emission goes through EmitIfOpen(), which ties it to the shell's exit.
  return [&app, state](const std::string& event, const nlohmann::ordered_json& payload) {
    // Records reach the page in their declared order.
    auto emit = [&] { app.EmitOrdered(event, payload); };
    if (state) {
      state->EmitIfOpen(emit);
    } else {
      emit();
    }
  };
}

void start_worker_sidecar(webview::App& app) {
  static std::atomic<bool> started{false};
  // This flag covers the whole process; the supervisor's own flag covers just one object, and each
  // call here would make a new one.
  if (started.exchange(true)) return;
  WorkerSupervisorEnv env;
  env.search = DefaultWorkerSearch();
  if (app.Folders().resource) env.search.resource_folder = fs::path(*app.Folders().resource);
  if (auto program = platform::ProgramFolder()) env.search.program_folder = fs::path(*program);
  env.store = GetWorkerStatusStore();
  env.sidecar = app.State<WorkerSidecar>();
  env.emit = AppEventSink(app);
  // The temporary pointer is gone after this statement; the copy captured by the thread keeps the
  // supervisor alive.
  std::make_shared<WorkerSupervisor>(std::move(env))->Start();
}

}  // namespace ondrik::shell
