/*
 * Leaves a note of the running worker in its folder and uses it at the next start to stop a
 * leftover one. Nothing is kept in memory: the file alone carries the id from one shell run to the
 * next, and ClearStaleWorker checks the live process against the folder's executables before
 * acting on it.
 */
#include "services/worker_sidecar_pidfile.h"

#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

#include "ondrik/platform/process.h"

namespace ondrik::shell {

namespace fs = std::filesystem;

namespace {

// The real paths of D's executables that exist ("worker.exe", "worker").
std::vector<std::string> OwnExecutables(const fs::path& dir) {
  std::vector<std::string> out;
  for (const char* name : {"worker.exe", "worker"}) {
    std::error_code ec;
    // canonical fails for a missing file, which skips that name, and resolves symbolic links so
    // that the text can be compared with a running process's path.
    fs::path real = fs::canonical(dir / name, ec);
    if (!ec) out.push_back(real.string());
  }
  return out;
}

bool RunsOwnExecutable(const fs::path& dir, int pid) {
  const std::string running = platform::ProcessExecutablePath(pid);
  // An empty path counts as no match, so a process that cannot be identified is not stopped.
  if (running.empty()) return false;
  for (const std::string& own : OwnExecutables(dir)) {
    if (own == running) return true;
  }
  return false;
}

}  // namespace

fs::path WorkerPidFile(const fs::path& dir) { return dir / "data" / "worker.pid"; }

bool WriteWorkerPidFile(const fs::path& dir, int pid, const fs::path& exe) {
  std::error_code ec;
  fs::path real = fs::canonical(exe, ec);
  if (ec) real = exe;
  const fs::path file = WorkerPidFile(dir);
  fs::create_directories(file.parent_path(), ec);
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << pid << '\n' << real.string() << '\n';
    if (!out.flush()) return false;
  }
  fs::rename(temporary, file, ec);
  if (ec) fs::remove(temporary, ec);
  return !ec;
}

std::optional<WorkerPidRecord> ReadWorkerPidFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string pid_line;
  std::string exe_line;
  if (!std::getline(in, pid_line) || !std::getline(in, exe_line)) return std::nullopt;
  WorkerPidRecord record;
  const char* end = pid_line.data() + pid_line.size();
  auto [at, error] = std::from_chars(pid_line.data(), end, record.pid);
  // The whole line must be a positive number: "12x" stops before the end and is refused, as is 0.
  if (error != std::errc() || at != end || record.pid <= 0 || exe_line.empty()) return std::nullopt;
  record.exe = exe_line;
  return record;
}

StaleWorker ClearStaleWorker(const fs::path& dir, std::chrono::milliseconds grace) {
  const fs::path file = WorkerPidFile(dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return StaleWorker::kNoRecord;
  StaleWorker outcome = StaleWorker::kDiscarded;
  if (auto record = ReadWorkerPidFile(file); record && platform::ProcessIsRunning(record->pid)) {
    // Judged by what the process runs now, not by the record's exe line, because the id may have
    // passed to another process.
    if (RunsOwnExecutable(dir, record->pid)) {
      platform::TerminateForeignProcess(record->pid, static_cast<int>(grace.count()));
      outcome = StaleWorker::kStopped;
    } else {
      outcome = StaleWorker::kLeftAlone;
    }
  }
  fs::remove(file, ec);
  return outcome;
}

}  // namespace ondrik::shell
