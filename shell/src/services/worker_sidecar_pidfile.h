// The record of the worker this shell started: D/data/worker.pid holds the
// child's process id and the real path of its executable, one per line.
// Before a new start the supervisor stops the process the record names only
// when it is alive and runs D's own executable; any other process (one that
// reuses the id, a worker from another folder) is left alone.
#ifndef ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_PIDFILE_H_
#define ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_PIDFILE_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace ondrik::shell {

struct WorkerPidRecord {
  int pid = 0;
  std::string exe;
};

// D/data/worker.pid.
std::filesystem::path WorkerPidFile(const std::filesystem::path& dir);

// Writes the record for a started child (through a temporary file and a
// rename, so a reader never sees half of it). False when it cannot be written.
bool WriteWorkerPidFile(const std::filesystem::path& dir, int pid,
                        const std::filesystem::path& exe);

// The record, or nothing when the file is missing or malformed.
std::optional<WorkerPidRecord> ReadWorkerPidFile(const std::filesystem::path& file);

enum class StaleWorker {
  kNoRecord,   // no file
  kStopped,    // a live worker of D was stopped
  kLeftAlone,  // the id names a live process that is not D's worker
  kDiscarded,  // the id is not running, or the file is malformed
};

// Acts on D's record as above, then removes the file (whenever there was one).
StaleWorker ClearStaleWorker(const std::filesystem::path& dir, std::chrono::milliseconds grace);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_PIDFILE_H_
