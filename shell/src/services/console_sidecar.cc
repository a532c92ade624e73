/*
 * Gets a local console running: probes its TCP port and, if that is closed, finds a checkout,
 * starts its PowerShell script and probes again until the port opens or a deadline passes.
 * LocateConsoleRoot asks its sources in a fixed order, and the root it returns has passed
 * has_start_lab_script before StartLauncher sees it. run_console_sidecar drives these steps on the
 * calling thread and sends each report through emit_console_event, the last one being ready or
 * error. start_console_sidecar moves that run to a detached thread so that its caller does not
 * wait.
 */
#include "services/console_sidecar.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "lib/ascii.h"
#include "lib/browser_args.h"
#include "ondrik/platform/folders.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/process.h"
#include "ondrik/webview/app.h"

#ifndef ONDRIK_DEV_SEARCH
#define ONDRIK_DEV_SEARCH 0
#endif
#ifndef ONDRIK_CONSOLE_DEV_ROOT
#define ONDRIK_CONSOLE_DEV_ROOT ""
#endif

namespace ondrik::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The order is the precedence: RootFromEnvironment stops at the first name whose value is an
// existing folder.
constexpr const char* kRootVariables[] = {"SORVI_VEXA_ROOT", "QUARN_VEXA_ROOT", "VEXA_ROOT"};
constexpr const char* kPointerFolders[] = {"sorvi", "Ondrik"};
constexpr const char* kPointerFile = "vexa-root.txt";

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool IsNonFolder(const fs::path& path) {
  // The error_code overloads keep a file system error from throwing.
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

fs::path ScriptOf(const fs::path& root) {
  return root / "quarn-desktop" / "scripts" / "start-lab.ps1";
}

// A trimmed text that is not empty and names an existing folder.
std::optional<fs::path> FolderNamedBy(std::string_view text) {
  std::string trimmed = TrimAsciiSpace(text);
  // The empty text is refused before the folder test; a relative path is judged against the
  // process's working directory.
  if (trimmed.empty() || !IsFolder(trimmed)) return std::nullopt;
  return fs::path(trimmed);
}

std::optional<fs::path> RootFromEnvironment(const EnvLookup& env) {
  for (const char* name : kRootVariables) {
    std::optional<std::string> value = env(name);
    if (!value || !IsValidUtf8(*value)) continue;
    // Only the first variable that names a folder is tried.
    if (auto folder = FolderNamedBy(*value)) return folder;
  }
  return std::nullopt;
}

std::optional<fs::path> RootFromPointerFiles(const ConsoleSearch& search) {
  std::optional<std::string> local = search.env("LOCALAPPDATA");
  // data_home stands in only when LOCALAPPDATA is unset. A variable that is set but empty gives an
  // empty base, which ends this source.
  const fs::path base = local ? fs::path(*local) : fs::path(search.data_home);
  if (base.empty()) return std::nullopt;
  for (const char* folder : kPointerFolders) {
    std::ifstream in(base / folder / kPointerFile, std::ios::binary);
    if (!in) continue;
    // The whole file is one path: white space around it, such as a final newline, is trimmed, but
    // a second line would become part of the name. An unreadable file or one that names no folder
    // passes the turn to the next pointer folder.
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || !IsValidUtf8(text.str())) continue;
    if (auto named = FolderNamedBy(text.str())) return named;
  }
  return std::nullopt;
}

// Each step tests a folder and its parent, so `steps` rounds reach `steps` levels above the start:
// with 1, the start and its parent; with 8, the start and up to eight ancestors.
std::optional<fs::path> RootFromAncestors(const fs::path& start, int steps) {
  fs::path d = start;
  for (int i = 0; i < steps; ++i) {
    if (has_start_lab_script(d)) return d;
    // The parent of a root folder such as "/" is that folder itself, so without the comparison the
    // walk would stay there until the steps ran out.
    const bool has_parent = d.has_parent_path() && d.parent_path() != d;
    if (!has_parent) return std::nullopt;
    if (has_start_lab_script(d.parent_path())) return d.parent_path();
    d = d.parent_path();
  }
  return std::nullopt;
}

// percent is narrowed to eight bits, so callers must stay within 0 to 255; those here pass at most
// 100.
ConsoleSidecarEvent Event(std::string stage, int percent, std::string message, bool ready,
                          std::optional<std::string> error) {
  return ConsoleSidecarEvent{std::move(stage), static_cast<std::uint8_t>(percent),
                             std::move(message), ready, std::move(error)};
}

void ReportError(const EventSink& emit, const std::string& text) {
  // The same text serves as message and error, so listeners of either field see the reason.
  emit_console_event(emit, Event("error", 100, text, false, text));
}

// Starts the launcher script; an error text when it cannot be started.
std::optional<std::string> StartLauncher(const ConsoleSettings& settings, const fs::path& root) {
  const fs::path script = ScriptOf(root);
  // Looked at again because the file may have gone since the search; this gives a clearer text
  // than a launcher that starts and then fails.
  if (!IsNonFolder(script)) return "start-lab.ps1 missing: " + script.string();
  if (!IsValidUtf8(script.string())) return std::string("start-lab path utf8");
  platform::SpawnOptions options;
  options.argv = {LauncherProgram(settings), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                  script.string(),           "-SkipOwned"};
  options.working_dir = (root / "quarn-desktop").string();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kNull;
  options.group = platform::GroupMode::kNewSession;
  platform::SpawnResult started = platform::Spawn(options);
  // This covers only a failure to start the program. A script that starts and then fails is not
  // seen here; it shows up as a port that stays closed until the deadline.
  if (!started.ok()) return "spawn start-lab failed: " + std::string(std::strerror(started.error));
  // The launcher runs on by itself; this thread only collects its exit
  // status so that it leaves no zombie.
  std::thread([child = std::move(started.process)]() mutable { child.Wait(-1); }).detach();
  return std::nullopt;
}

}  // namespace

std::string LauncherProgram(const ConsoleSettings& settings) {
  for (const std::string& name : settings.programs) {
    // A name with a slash is taken as a path without a look at the disk. With "powershell" and
    // "pwsh" listed and only "pwsh" in PATH, the second is returned.
    if (name.find('/') != std::string::npos) return name;
    if (!platform::FindExecutableOnPath(name).empty()) return name;
  }
  return settings.programs.empty() ? std::string("powershell") : settings.programs.front();
}

nlohmann::ordered_json ToJson(const ConsoleSidecarEvent& event) {
  nlohmann::ordered_json out;
  out["stage"] = event.stage;
  out["percent"] = event.percent;
  out["message"] = event.message;
  out["ready"] = event.ready;
  out["error"] = event.error ? nlohmann::ordered_json(*event.error) : nlohmann::ordered_json();
  return out;
}

ConsoleSearch DefaultConsoleSearch() {
  ConsoleSearch search;
  search.data_home = platform::DataHome();
  if (auto program = platform::ProgramFolder()) search.program_folder = fs::path(*program);
  const std::string developer = ONDRIK_CONSOLE_DEV_ROOT;
  // Both build settings are needed: with the developer search off, a configured folder is ignored.
  if (ONDRIK_DEV_SEARCH != 0 && !developer.empty()) search.developer_folder = fs::path(developer);
  return search;
}

bool has_start_lab_script(const fs::path& root) {
  return IsNonFolder(ScriptOf(root)) && IsFolder(root / "lantorhold");
}

std::optional<fs::path> LocateConsoleRoot(const ConsoleSearch& search) {
  // A folder that fails the script test moves the search to the next source, not to the next
  // variable: if SORVI_VEXA_ROOT names an existing folder without the script, QUARN_VEXA_ROOT is
  // not read and the pointer files follow.
  if (auto root = RootFromEnvironment(search.env); root && has_start_lab_script(*root)) return root;
  if (auto root = RootFromPointerFiles(search); root && has_start_lab_script(*root)) return root;
  if (search.program_folder) {
    // RootFromAncestors tests every folder itself, so its result needs no second check.
    if (auto root = RootFromAncestors(*search.program_folder, ConsoleSettings{}.ancestor_steps))
      return root;
  }
  if (search.developer_folder && has_start_lab_script(*search.developer_folder))
    return search.developer_folder;
  return std::nullopt;
}

bool console_port_open(const ConsoleSettings& settings) {
  return platform::TcpConnectProbe(settings.host, settings.port,
                                   static_cast<int>(settings.probe_timeout.count()));
}

void emit_console_event(const EventSink& emit, const ConsoleSidecarEvent& event) {
  if (!emit) return;
  const nlohmann::ordered_json payload = ToJson(event);
  emit("console-sidecar:progress", payload);
  if (event.ready) emit("console-sidecar:ready", payload);
  if (event.error) emit("console-sidecar:error", payload);
}

std::string ConsoleAlreadyUpText(int port) {
  return "Customer Console :" + std::to_string(port) + " 已就绪";
}
std::string ConsoleLocateText(int port) {
  return "未检测到 :" + std::to_string(port) + "，尝试自动拉起 Duz Ivizuvu…";
}
std::string ConsoleWaitText(int port) {
  return "正在等待 Customer Console :" + std::to_string(port) + "…";
}
std::string ConsoleStartedText(int port) {
  return "Customer Console :" + std::to_string(port) + " 已拉起";
}
std::string ConsoleNoRootText(int port) {
  return "无法连接 http://127.0.0.1:" + std::to_string(port) +
         "。安装包壳依赖本机 Customer Console：请先在开发机执行 pnpm lab:start，"
         "或设置 SORVI_VEXA_ROOT / %LOCALAPPDATA%\\sorvi\\vexa-root.txt 指向 VEXA 仓库后重启。"
         "生产交付请用 HTTPS Console Origin 重新打包。";
}
std::string ConsoleNotUpText(int port) {
  return "自动拉起 Lab 后 :" + std::to_string(port) +
         " 仍未就绪。请手动：cd quarn-desktop; pnpm lab:start";
}

void run_console_sidecar(const ConsoleLauncherEnv& env) {
  const ConsoleSettings& s = env.settings;
  auto probe = [&] { return env.port_open ? env.port_open() : console_port_open(s); };
  // Probing first keeps a second launcher from being started when something already listens on the
  // port.
  if (probe()) {
    emit_console_event(env.emit,
                       Event("ready", 100, ConsoleAlreadyUpText(s.port), true, std::nullopt));
    return;
  }
  emit_console_event(env.emit, Event("locate", 15, ConsoleLocateText(s.port), false, std::nullopt));
  std::optional<fs::path> root = LocateConsoleRoot(env.search);
  if (!root) {
    emit_console_event(env.emit, Event("error", 100, ConsoleNoRootText(s.port), false,
                                       std::string("console_not_found")));
    return;
  }
  emit_console_event(env.emit, Event("spawn", 30, "启动 start-lab（" + root->string() + "）…",
                                     false, std::nullopt));
  if (std::optional<std::string> failed = StartLauncher(s, *root)) {
    ReportError(env.emit, *failed);
    return;
  }
  // The wait is counted from the launcher's start on the steady clock, so a change of the system
  // time neither shortens nor extends it.
  const auto deadline = Clock::now() + s.ready_wait;
  for (int failed = 0; Clock::now() < deadline;) {
    if (probe()) {
      emit_console_event(env.emit,
                         Event("ready", 100, ConsoleStartedText(s.port), true, std::nullopt));
      return;
    }
    ++failed;
    // A setting of 0 turns the wait reports off and keeps the modulo from dividing by zero. With
    // 8, reports come after failures 8, 16, 24, 32 and 40 with 48, 56, 64, 72 and 80 percent;
    // later ones stay at 80, below the 100 of the final report.
    if (s.wait_report_every > 0 && failed % s.wait_report_every == 0) {
      emit_console_event(env.emit, Event("wait", 40 + std::min(failed, 40), ConsoleWaitText(s.port),
                                         false, std::nullopt));
    }
    std::this_thread::sleep_for(s.ready_pause);
  }
  ReportError(env.emit, ConsoleNotUpText(s.port));
}

void start_console_sidecar(webview::App& app) {
  static std::atomic<bool> started{false};
  // exchange returns the old value in one atomic step, so of several simultaneous callers just one
  // sees false and goes on.
  if (started.exchange(true)) return;
  ConsoleLauncherEnv env;
  env.search = DefaultConsoleSearch();
  env.emit = AppEventSink(app);
  // The environment is moved into the thread because this function's locals are gone while the
  // launch still runs.
  std::thread([env = std::move(env)] { run_console_sidecar(env); }).detach();
}

}  // namespace ondrik::shell
