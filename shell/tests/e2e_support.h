// What the shell's end-to-end tests and its start-up benchmark share: an X
// server of their own, the probe program started with its stderr in a file,
// child programs run to their end, a trimmed environment, and the loopback
// server that the probe page frames and reports to.
#ifndef ONDRIK_SHELL_TESTS_E2E_SUPPORT_H_
#define ONDRIK_SHELL_TESTS_E2E_SUPPORT_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ondrik/platform/process.h"

#include "ondrik/test_support/temp_dir.h"

namespace ondrik::shell::e2e {

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Reads a child's stdout until it closes, `until` (when not empty) appears in
// it or `limit_ms` pass.
std::string ReadStdout(platform::Process& process, int limit_ms, const std::string& until = "");

// Runs a short program to its end (10 s for its output, 10 s for its exit)
// and returns its stdout; its exit code (-1 when it did not end) goes to
// `exit_code` when given. A failed start returns "spawn failed: <errno>".
std::string RunAndCapture(std::vector<std::string> argv, const std::vector<std::string>& env,
                          int* exit_code = nullptr);

// The caller's environment without the variables named in `dropped` and
// those set by `values`, plus `values`.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& values,
                                         const std::vector<std::string>& dropped);

// ASAN_OPTIONS for the probe program: the caller's, plus no leak report at
// exit. GTK, fontconfig, ATK and JavaScriptCore keep process-long allocations
// that they never free, which is no fault of the program.
std::string ProbeAsanOptions();

// Starts `program` with `env`, its stdout on /dev/null and its stderr
// written to `stderr_file` (so that a failing test can show it whole).
platform::SpawnResult StartWithStderrFile(const std::string& program,
                                          const std::vector<std::string>& env,
                                          const std::filesystem::path& stderr_file);

// Our own X server on a free display: Xvfb writes the number it chose.
// The destructor stops it.
class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // False with the reason in Failure() when Xvfb cannot start or names no
  // display within 15 s.
  bool Start();
  // ":<number>" once started.
  const std::string& Display() const { return display_; }
  const std::string& Failure() const { return failure_; }

 private:
  platform::Process process_;
  std::string display_;
  std::string failure_;
};

// Fresh XDG runtime, data and config folders, removed afterwards: a shell
// started with them neither reaches a running shell of the user's (the
// single-instance socket) nor writes the user's desktop entries and
// default applications.
class TempXdgFolders {
 public:
  TempXdgFolders();
  TempXdgFolders(const TempXdgFolders&) = delete;
  TempXdgFolders& operator=(const TempXdgFolders&) = delete;
  // XDG_RUNTIME_DIR, XDG_DATA_HOME and XDG_CONFIG_HOME.
  std::map<std::string, std::string> Variables() const;
  const std::filesystem::path& Root() const { return dir_.path(); }

 private:
  ::ondrik::test_support::TempDir dir_{"ondrik_xdg_"};  // mode 0700, as a runtime folder must be
};

// The ports in effect (fixed_ports.h): where the shell under test listens,
// the console port the probe page frames and reports to, and the worker's.
int ShellHttpPort();
int ProbeFramePort();
int WorkerPort();
// "http://127.0.0.1:<ShellHttpPort()>/", the address the shell moves its
// window to.
std::string ShellHttpAddress();

// The frame's server on 127.0.0.1:ProbeFramePort(): serves the frame page at
// "/probe-frame" and takes the probe's report posted to "/probe-results".
// The frame page's "http://127.0.0.1:18599" (the parent it trusts) is served
// as the shell HTTP server's origin in effect.
class ResultsServer {
 public:
  ResultsServer() = default;
  ~ResultsServer();
  ResultsServer(const ResultsServer&) = delete;
  ResultsServer& operator=(const ResultsServer&) = delete;

  // False when the port stays taken for 10 s.
  bool Start(const std::string& frame_html);
  // The report's body, or nothing when none came within `limit`.
  std::optional<std::string> Wait(std::chrono::seconds limit);
  // The first body posted to "/probe-events" (the page's later events, as
  // {"event", "payload"}) that contains `text`; nothing within `limit`.
  std::optional<std::string> WaitEvent(const std::string& text, std::chrono::seconds limit);

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  std::vector<std::string> events_;
};

// One run of the probe program under an X server of its own, with the
// frame's server and a temporary HOME (holding Downloads), XDG_DOWNLOAD_DIR
// in another folder and a private runtime folder. The destructor ends the
// probe (if it still runs), the servers, and removes the folders.
class ProbeRun {
 public:
  ProbeRun();
  ~ProbeRun();
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  // False with the reason in Failure(). `extra` adds to (or replaces in) the
  // probe's environment.
  bool Start(const std::string& program, const std::string& frame_html,
             const std::map<std::string, std::string>& extra = {});
  const std::string& Failure() const { return failure_; }
  // The lines of the probe's report, or nothing when none came in `limit`.
  std::optional<std::vector<std::string>> WaitLines(std::chrono::seconds limit);

  const std::vector<std::string>& Env() const { return env_; }
  const std::filesystem::path& Home() const { return home_; }
  const std::filesystem::path& XdgDownloads() const { return xdg_downloads_; }
  const std::filesystem::path& Work() const { return work_; }
  std::string Stderr() const { return ReadFile(stderr_file_); }
  platform::Process& Probe() { return probe_; }

  // The first mapped window titled `title` (found with `closer --find`); "" if none.
  std::string WindowId(const std::string& closer, const std::string& title);
  // Closes that window the way a window manager does and waits for the probe.
  std::optional<platform::ExitStatus> CloseAndWait(const std::string& closer,
                                                   const std::string& title);

 private:
  std::filesystem::path work_;
  std::filesystem::path home_;
  std::filesystem::path xdg_downloads_;
  std::filesystem::path stderr_file_;
  std::vector<std::string> env_;
  std::string failure_;
  Xvfb xvfb_;
  ResultsServer server_;
  platform::Process probe_;
};

// Accepts every connection on a free loopback port and never answers (a
// peer that hangs, or a proxy that only counts what it is offered); the
// connections close when it goes.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // 0 when no port could be had.
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace ondrik::shell::e2e

#endif  // ONDRIK_SHELL_TESTS_E2E_SUPPORT_H_
