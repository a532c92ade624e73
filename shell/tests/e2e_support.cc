/*
 * Runs a program under test on a private X display and collects what its page reports over
 * loopback HTTP. ProbeRun ties the parts together: Start brings up Xvfb, then the results server,
 * then the program, because the program needs the display name and its page needs the server.
 * Reports and events arrive on the HTTP server's threads and pass to the waiting test through one
 * mutex and condition variable. The environment built at Start is kept, so the later window tools
 * talk to the same display. Waits are bounded, and a timeout comes back as an empty result or
 * false.
 */
#include "e2e_support.h"

#include "ondrik/platform/fixed_ports.h"
#include "ondrik/platform/http_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace ondrik::shell::e2e {

namespace {

using platform::IoStatus;
using platform::SpawnOptions;
using platform::StdioMode;
using platform::Stream;

constexpr int kXvfbDisplayWaitMs = 15000;
// Also the grace that ~ProbeRun gives the probe.
constexpr int kXvfbStopGraceMs = 2000;
constexpr int kCaptureLimitMs = 10000;
// The frame port is fixed (the probe page frames it), so binding retries for
// a while to cover a previous user that is still letting go of it.
constexpr int kBindAttempts = 50;
// 50 attempts with 200 ms between them give the port about 10 s to become free.
constexpr auto kBindRetryPause = std::chrono::milliseconds(200);

}  // namespace

// For a file that cannot be opened the insertion fails and adds nothing, so the result is "", the
// same as for an empty file. Polling loops can therefore call this before the file exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadStdout(platform::Process& process, int limit_ms, const std::string& until) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buffer[4096];
  // The deadline is checked between polls of at most 100 ms, so the limit can be overrun by about
  // that much. On a timeout the text read so far is returned.
  while (process.IsOpen(Stream::kStdout) && std::chrono::steady_clock::now() < deadline) {
    process.Poll(100, false);
    auto r = process.Read(Stream::kStdout, buffer, sizeof buffer);
    if (r.status == IoStatus::kOk) out.append(buffer, r.bytes);
    // The search covers all the text so far, not just the last chunk, so a marker split between
    // two reads is still found. The result may hold text after the marker.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

std::string RunAndCapture(std::vector<std::string> argv, const std::vector<std::string>& env,
                          int* exit_code) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = env;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kNull;
  auto started = platform::Spawn(options);
  // `exit_code` is not written here, so a caller that passes it should set it beforehand.
  if (!started.ok()) return "spawn failed: " + std::to_string(started.error);
  // Output is drained before the wait: a child that fills the pipe would otherwise block on its
  // write and never exit.
  std::string out = ReadStdout(started.process, kCaptureLimitMs);
  auto status = started.process.Wait(kCaptureLimitMs);
  if (exit_code) *exit_code = status ? status->ShellCode() : -1;
  return out;
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& values,
                                         const std::vector<std::string>& dropped) {
  std::vector<std::string> env;
  for (const std::string& entry : platform::CurrentEnvironment()) {
    // The name ends at the first '=', so "A=b=c" is named "A".
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that `values` sets are left out as well, since a name listed twice would
    // leave it to the child which one counts.
    if (values.count(name) || std::find(dropped.begin(), dropped.end(), name) != dropped.end())
      continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : values) env.push_back(name + "=" + value);
  return env;
}

TempXdgFolders::TempXdgFolders() {
  for (const char* sub : {"runtime", "data", "config"}) {
    std::error_code ec;
    std::filesystem::create_directories(Root() / sub, ec);
    // Sets exactly 0700, whatever the umask left.
    std::filesystem::permissions(Root() / sub, std::filesystem::perms::owner_all, ec);
  }
}

std::map<std::string, std::string> TempXdgFolders::Variables() const {
  return {{"XDG_RUNTIME_DIR", (Root() / "runtime").string()},
          {"XDG_DATA_HOME", (Root() / "data").string()},
          {"XDG_CONFIG_HOME", (Root() / "config").string()}};
}

std::string ProbeAsanOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer lets a later option win, so the addition comes last: "detect_leaks=1" becomes
  // "detect_leaks=1:detect_leaks=0". The colon is added just when there is something before it.
  return std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
}

platform::SpawnResult StartWithStderrFile(const std::string& program,
                                          const std::vector<std::string>& env,
                                          const std::filesystem::path& stderr_file) {
  SpawnOptions options;
  // The program and the file are passed as $0 and $1 instead of being pasted into the script, so
  // spaces in a path do no harm. exec replaces the shell, so signals and the exit status belong to
  // the program itself.
  options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", program, stderr_file.string()};
  options.env = env;
  options.stdout_mode = StdioMode::kNull;
  return platform::Spawn(options);
}

Xvfb::~Xvfb() {
  if (process_.valid()) process_.Terminate(kXvfbStopGraceMs);
}

bool Xvfb::Start() {
  SpawnOptions options;
  // With -displayfd 1 the server picks a free display and writes its number and a newline to
  // stdout, which is the pipe read below.
  options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kNull;
  auto started = platform::Spawn(options);
  if (!started.ok()) {
    failure_ = "cannot start Xvfb: error " + std::to_string(started.error);
    return false;
  }
  // Stored before the display is known, so the destructor also stops a server that never named
  // one.
  process_ = std::move(started.process);
  const std::string number = ReadStdout(process_, kXvfbDisplayWaitMs, "\n");
  // Without the newline the number may be cut short: "9" could be the start of "99\n", which gives
  // ":99".
  if (number.find('\n') == std::string::npos) {
    failure_ = "Xvfb named no display";
    return false;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  return true;
}

ResultsServer::~ResultsServer() {
  // stop() makes the listening thread return so that it can be joined. Both come before the
  // members go, because the thread and its handlers use them. After a failed Start there is no
  // thread to join.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

int ShellHttpPort() { return platform::EffectivePort(platform::FixedPort::kShellHttp); }
int ProbeFramePort() { return platform::EffectivePort(platform::FixedPort::kConsole); }
int WorkerPort() { return platform::EffectivePort(platform::FixedPort::kWorker); }
std::string ShellHttpAddress() {
  return "http://127.0.0.1:" + std::to_string(ShellHttpPort()) + "/";
}

bool ResultsServer::Start(const std::string& frame_html) {
  std::string page = frame_html;
  const std::string fixed_parent = "http://127.0.0.1:" + std::to_string(platform::kShellHttpPort);
  const std::string parent = "http://127.0.0.1:" + std::to_string(ShellHttpPort());
  // The search resumes after the inserted text. With the default port both strings are equal, and
  // searching from the same place again would never end.
  for (size_t at = page.find(fixed_parent); at != std::string::npos;
       at = page.find(fixed_parent, at + parent.size())) {
    page.replace(at, fixed_parent.size(), parent);
  }
  // The page is captured by copy because the handler outlives this function's local variable.
  server_.Get("/probe-frame", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  server_.Post("/probe-results", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // A later report replaces an earlier one, and an empty body counts as no report, since Wait
    // tests for non-empty text.
    body_ = req.body;
    cv_.notify_all();
    res.status = 204;
  });
  server_.Post("/probe-events", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(req.body);
    cv_.notify_all();
    res.status = 204;
  });
  // The library's own socket option shares ports but cannot take over a port
  // whose connections from an earlier test server still sit in TIME_WAIT.
  ondrik::platform::ApplyHttpServerSockets(server_);
  bool bound = false;
  for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
    bound = server_.bind_to_port("127.0.0.1", ProbeFramePort());
    if (!bound) std::this_thread::sleep_for(kBindRetryPause);
  }
  // Binding on the caller's thread lets Start report a taken port; the thread starts only once the
  // port is held.
  if (!bound) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return true;
}

std::optional<std::string> ResultsServer::Wait(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before waiting, so a report that came earlier is returned at once. It
  // stays stored, so a repeated call gets it again.
  if (!cv_.wait_for(lock, limit, [this] { return !body_.empty(); })) return std::nullopt;
  return body_;
}

ProbeRun::ProbeRun() {
  static std::atomic<int> counter{0};
  // The counter keeps runs within one process apart even if the clock gives both the same value.
  work_ =
      std::filesystem::temp_directory_path() /
      ("shell_e2e_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
       "_" + std::to_string(counter++));
  home_ = work_ / "home";
  xdg_downloads_ = work_ / "downloads";
  stderr_file_ = work_ / "probe.stderr";
  std::filesystem::create_directories(home_ / "Downloads");
  std::filesystem::create_directories(xdg_downloads_);
  std::filesystem::create_directories(work_ / "run");
  std::filesystem::permissions(work_ / "run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

ProbeRun::~ProbeRun() {
  // The probe ends before its folders are removed, as it may still be writing there. The members
  // then go in reverse order: the frame's server before the X server.
  if (probe_.valid()) probe_.Terminate(kXvfbStopGraceMs);
  std::error_code ec;
  std::filesystem::remove_all(work_, ec);
}

bool ProbeRun::Start(const std::string& program, const std::string& frame_html,
                     const std::map<std::string, std::string>& extra) {
  if (!xvfb_.Start()) {
    failure_ = xvfb_.Failure();
    return false;
  }
  if (!server_.Start(frame_html)) {
    failure_ = "127.0.0.1:" + std::to_string(ProbeFramePort()) + " is taken";
    return false;
  }
  // In a sanitizer build the probe keeps address checking but not the leak
  // report at exit.
  std::map<std::string, std::string> values = {{"DISPLAY", xvfb_.Display()},
                                               {"ASAN_OPTIONS", ProbeAsanOptions()},
                                               {"HOME", home_.string()},
                                               {"XDG_DOWNLOAD_DIR", xdg_downloads_.string()},
                                               {"XDG_RUNTIME_DIR", (work_ / "run").string()},
                                               {"NO_AT_BRIDGE", "1"}};
  // Assignment rather than insert, so `extra` wins over the defaults above.
  for (const auto& [name, value] : extra) values[name] = value;
  env_ = EnvironmentWith(values, {"WAYLAND_DISPLAY", "USERPROFILE"});
  auto started = StartWithStderrFile(program, env_, stderr_file_);
  if (!started.ok()) {
    failure_ = "cannot start the probe: error " + std::to_string(started.error);
    return false;
  }
  probe_ = std::move(started.process);
  return true;
}

std::optional<std::vector<std::string>> ProbeRun::WaitLines(std::chrono::seconds limit) {
  std::optional<std::string> body = server_.Wait(limit);
  if (!body) return std::nullopt;
  nlohmann::json report = nlohmann::json::parse(*body, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is not an object, so it ends here as
  // nothing instead of throwing.
  if (!report.is_object() || !report.contains("lines")) return std::nullopt;
  return report["lines"].get<std::vector<std::string>>();
}

std::string ProbeRun::WindowId(const std::string& closer, const std::string& title) {
  int code = -1;
  std::string ids = RunAndCapture({closer, "--find", title}, env_, &code);
  if (code != 0) return "";
  return ids.substr(0, ids.find('\n'));
}

std::optional<platform::ExitStatus> ProbeRun::CloseAndWait(const std::string& closer,
                                                           const std::string& title) {
  int code = -1;
  RunAndCapture({closer, title}, env_, &code);
  // If the closer failed, the probe was not asked to end, so waiting 20 s for it would be
  // pointless.
  if (code != 0) return std::nullopt;
  return probe_.Wait(20000);
}

std::optional<std::string> ResultsServer::WaitEvent(const std::string& text,
                                                    std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  // The condition runs with the mutex held and rescans from the oldest event, so one that arrived
  // before the call counts too. Events are never removed: the same text asked for twice gives the
  // same body.
  cv_.wait_for(lock, limit, [&] {
    for (const std::string& body : events_) {
      if (body.find(text) != std::string::npos) {
        found = body;
        return true;
      }
    }
    return false;
  });
  return found;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The address asks for port 0, so the kernel picks a free one, which getsockname writes back
  // into addr. A failure in any step leaves port_ at 0 and starts no thread.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop notice stop_ without a connection to wake it.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Kept open so that the peer goes on waiting instead of seeing the connection close. This
      // thread alone touches the list until it is joined; the count is atomic because Accepted()
      // reads it meanwhile.
      clients_.push_back(client);
      ++accepted_;
    }
  });
}

SilentListener::~SilentListener() {
  // The thread is joined before the descriptors are closed, so it cannot poll a closed socket or
  // add to the list while it is walked.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int client : clients_) ::close(client);
  ::close(fd_);
}

}  // namespace ondrik::shell::e2e
