// The console sidecar launcher: once per process it checks whether the
// Customer Console answers on 127.0.0.1:5199 (the port in effect); if not, it looks for a
// developer checkout of the console, starts the console's development
// launcher (the PowerShell script start-lab.ps1) as a hidden process and
// waits until the port answers. Every step is reported as
// "console-sidecar:progress" (and ":ready" / ":error"). Unlike the worker
// supervisor it keeps no status record and never stops what it started.
#ifndef ONDRIK_SHELL_SERVICES_CONSOLE_SIDECAR_H_
#define ONDRIK_SHELL_SERVICES_CONSOLE_SIDECAR_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/platform/fixed_ports.h"
#include "services/worker_sidecar.h"

namespace ondrik::webview {
class App;
}  // namespace ondrik::webview

namespace ondrik::shell {

// The launcher's fixed values in one place; tests use a free port and short
// waits.
struct ConsoleSettings {
  std::string host = "127.0.0.1";
  int port = platform::EffectivePort(platform::FixedPort::kConsole);
  std::chrono::milliseconds probe_timeout{350};
  std::chrono::milliseconds ready_wait{90000};
  std::chrono::milliseconds ready_pause{400};
  int wait_report_every = 8;
  int ancestor_steps = 8;
  // The launcher programs in the order they are tried: the first found in
  // PATH (or given as a path) runs the script. "pwsh" is what PowerShell
  // installs as outside Windows.
  std::vector<std::string> programs = {"powershell", "pwsh"};
};

// One report and the payload of the three events.
struct ConsoleSidecarEvent {
  std::string stage;  // locate, spawn, wait, ready, error
  std::uint8_t percent = 0;
  std::string message;
  bool ready = false;
  std::optional<std::string> error;
};

// The record in its declared member order, error as null when absent.
nlohmann::ordered_json ToJson(const ConsoleSidecarEvent& event);

// The reports' texts. Each names the console port it probes (5199, or the
// port a test build's ONDRIK_TEST_PORTS moved it to).
std::string ConsoleAlreadyUpText(int port);
std::string ConsoleLocateText(int port);
std::string ConsoleWaitText(int port);
std::string ConsoleStartedText(int port);
std::string ConsoleNoRootText(int port);
std::string ConsoleNotUpText(int port);

// What the root search looks at.
struct ConsoleSearch {
  EnvLookup env = ProcessEnvironment;
  // Where the pointer folders "sorvi" and "Ondrik" lie when LOCALAPPDATA is
  // unset (the user's data folder).
  std::string data_home;
  std::optional<std::filesystem::path> program_folder;
  // The build's developer checkout (developer builds only).
  std::optional<std::filesystem::path> developer_folder;
};

// The build's defaults: the process environment, the data folder, the
// program's folder and the developer checkout when the build sets one.
ConsoleSearch DefaultConsoleSearch();

// R/quarn-desktop/scripts/start-lab.ps1 is a file and R/lantorhold a folder.
bool has_start_lab_script(const std::filesystem::path& root);

// The console root, searched in order: environment, pointer files,
// ancestors of the program folder, the developer checkout.
std::optional<std::filesystem::path> LocateConsoleRoot(const ConsoleSearch& search);

// The first of settings.programs that names a file (a path) or is found in
// PATH; the first of them when none is, so that starting it reports the
// system's error.
std::string LauncherProgram(const ConsoleSettings& settings);

// A TCP connection to the console's host and port succeeds within the probe
// time-out; closed at once.
bool console_port_open(const ConsoleSettings& settings);

struct ConsoleLauncherEnv {
  ConsoleSettings settings;
  ConsoleSearch search;
  EventSink emit;
  // The port probe; empty: console_port_open(settings).
  std::function<bool()> port_open;
};

// Emits ":progress" with the record, then ":ready" when ready, then
// ":error" when it carries an error. Nothing is stored.
void emit_console_event(const EventSink& emit, const ConsoleSidecarEvent& event);

// The whole launch; returns after its last report.
void run_console_sidecar(const ConsoleLauncherEnv& env);

// The set-up step's call: runs the launcher on a detached thread, the first
// time only.
void start_console_sidecar(webview::App& app);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_CONSOLE_SIDECAR_H_
