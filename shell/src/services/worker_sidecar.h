// The worker sidecar supervisor: once per process it finds the worker's
// folder, clears away a worker that an earlier shell started, starts the
// worker as a hidden child, waits until its port answers and reports every
// step, both as "worker-sidecar:*" events and in a process-wide status
// record that the runtime status commands read. The child is kept in the
// managed state WorkerSidecar, from which the exit hook stops it.
#ifndef ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_H_
#define ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/platform/fixed_ports.h"
#include "services/worker_sidecar_state.h"

namespace ondrik::webview {
class App;
}  // namespace ondrik::webview

namespace ondrik::shell {

// Where the worker listens and how long the shell waits for it, in one
// place. The defaults are the values the shell runs with; tests use an
// ephemeral port and short waits.
struct WorkerSettings {
  std::string host = "127.0.0.1";
  int port = platform::EffectivePort(platform::FixedPort::kWorker);
  std::chrono::milliseconds probe_timeout{400};
  // A worker left running: how long its port may keep answering.
  std::chrono::milliseconds stale_wait{8000};
  std::chrono::milliseconds stale_pause{200};
  // The new worker: how long until its port answers, and a "wait" report
  // after every wait_report_every failed probes.
  std::chrono::milliseconds ready_wait{45000};
  std::chrono::milliseconds ready_pause{400};
  int wait_report_every = 5;
  // SIGTERM to the worker's group, SIGKILL after this long.
  std::chrono::milliseconds stop_grace{2000};
  // Whole-request limits of the health request and of a capability invoke.
  std::chrono::milliseconds health_timeout{2000};
  std::chrono::milliseconds invoke_timeout{130000};
  // The pause after each stage of the built-in capability stub.
  std::chrono::milliseconds stub_pause{180};

  // "http://" + host + ":" + port.
  std::string WorkerBase() const;
};

// One report of the supervisor and the payload of its events.
struct WorkerSidecarStatus {
  std::string stage = "idle";  // idle, locate, spawn, wait, ready, error
  std::uint8_t percent = 0;
  std::string message = "Starting\u2026";
  bool ready = false;
  std::optional<std::string> error;
  std::optional<std::string> runtime_mode;

  bool operator==(const WorkerSidecarStatus&) const = default;
};

// The record in its declared member order, absent members as null.
nlohmann::ordered_json ToJson(const WorkerSidecarStatus& status);

// The process-wide status record behind its own mutex; readers get copies.
class WorkerStatusStore {
 public:
  void Replace(const WorkerSidecarStatus& status);
  WorkerSidecarStatus Snapshot() const;

 private:
  mutable std::mutex mu_;
  WorkerSidecarStatus status_;
};

// The store of this process, created on first use.
std::shared_ptr<WorkerStatusStore> GetWorkerStatusStore();
// A copy of this process's record.
WorkerSidecarStatus worker_status_snapshot();

// True when a TCP connection to the worker's host and port succeeds within
// the probe time-out; nothing is sent.
bool worker_port_open(const WorkerSettings& settings);

// Reads one environment variable: nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnvironment(const std::string& name);

// The runtime mode handed to the worker: VEXA_WORKER_SIDECAR_RUNTIME_MODE,
// then VEXA_WORKER_RUNTIME_MODE, trimmed and lower-cased (ASCII) when valid
// UTF-8 and not blank; else "desktop".
std::string worker_runtime_mode(const EnvLookup& env);

// The folder that holds the worker executable: `folder` itself when it holds
// a file "worker.exe" or "worker", else its first sub-folder in listing order
// that does; nothing otherwise.
std::optional<std::filesystem::path> worker_dir_has_exe(const std::filesystem::path& folder);

// D/worker.exe when that is a file, else D/worker.
std::filesystem::path WorkerExecutable(const std::filesystem::path& dir);

// What the folder search looks at.
struct WorkerSearch {
  EnvLookup env = ProcessEnvironment;
  std::optional<std::filesystem::path> resource_folder;
  std::optional<std::filesystem::path> program_folder;
  // Developer builds also walk the program folder's ancestors and try a
  // fixed build folder (both set by the build).
  bool developer_steps = false;
  std::string developer_folder;
};

// The build's defaults for the developer steps.
WorkerSearch DefaultWorkerSearch();

// The candidate folders in search order (the per-machine folder only when it
// exists); each is then tested with worker_dir_has_exe.
std::vector<std::filesystem::path> WorkerDirCandidates(const WorkerSearch& search);
std::optional<std::filesystem::path> LocateWorkerDir(const WorkerSearch& search);

// Texts of the reports.
inline constexpr const char* kWorkerNotFoundText =
    "worker runtime not found \u2014 set SORVI_WORKER_DIR or run sync-runtime-from-worker.ps1 "
    "-CopyWorker";

// Where events go: the event name and its payload.
using EventSink =
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct WorkerSupervisorEnv {
  WorkerSettings settings;
  WorkerSearch search;
  std::shared_ptr<WorkerStatusStore> store;
  std::shared_ptr<WorkerSidecar> sidecar;
  EventSink emit;
  // The port probe; empty: worker_port_open(settings).
  std::function<bool()> port_open;
};

class WorkerSupervisor : public std::enable_shared_from_this<WorkerSupervisor> {
 public:
  explicit WorkerSupervisor(WorkerSupervisorEnv env);

  // Runs Run() on a detached thread of its own, the first time only; later
  // calls do nothing and return false.
  bool Start();
  // The whole supervision; returns after its last report (or quietly once
  // the shell has begun to exit).
  void Run();
  // One report: stored first, then ":progress", then ":ready" when ready and
  // ":error" when it carries an error text.
  void Report(WorkerSidecarStatus status);

 private:
  bool Probe();
  bool Exiting() const;
  void ClearOldWorkers(const std::filesystem::path& dir);
  bool SpawnWorker(const std::filesystem::path& dir, const std::string& mode);
  void WaitUntilReady(const std::string& mode);

  WorkerSupervisorEnv env_;
  std::atomic<bool> started_{false};
};

// Emits through the application, unless the shell is exiting (see
// WorkerSidecar::emit_if_open).
EventSink AppEventSink(webview::App& app);

// The set-up step's call: starts the supervisor of this process once, with
// the application's resource folder and event path.
void start_worker_sidecar(webview::App& app);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_H_
