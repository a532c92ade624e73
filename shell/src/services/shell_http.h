// The shell HTTP server: the desktop UI from a folder on disk over loopback
// HTTP/1.1 on 127.0.0.1:18599, plus the route "/__sorvi/reveal-download"
// through which the UI's own pages ask to show a downloaded file. The
// set-up step starts it and moves the main window to it.
#ifndef ONDRIK_SHELL_SERVICES_SHELL_HTTP_H_
#define ONDRIK_SHELL_SERVICES_SHELL_HTTP_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/downloads.h"
#include "ondrik/platform/fixed_ports.h"
#include "ondrik/platform/net.h"
#include "ondrik/platform/poller.h"
#include "ondrik/webview/expected.h"

namespace ondrik::webview {
class App;
}  // namespace ondrik::webview

namespace ondrik::shell {

inline constexpr const char* kShellHttpHost = "127.0.0.1";
inline constexpr std::string_view kRevealRoute = "/__sorvi/reveal-download";

struct ShellHttpLimits {
  std::size_t request_bytes = 4096;  // what is read of one request
  int io_timeout_ms = 5000;          // the request head's deadline; the send time-out
  std::size_t max_connections = 64;  // serving threads at once
  std::size_t max_waiting = 512;     // connections waiting for their head at once
};

// "text/html; charset=utf-8" and the rest by extension (ASCII case ignored);
// "application/octet-stream" for no or any other extension.
std::string ContentTypeFor(const std::string& path);

// The request target: the second white-space piece of the first line of
// the request (decoded as UTF-8 with U+FFFD); "/" when there is none.
std::string RequestTarget(std::string_view request);

// The value of the first header `name` (ASCII case ignored) in the request's
// header block, trimmed; nothing when the request has none.
std::optional<std::string> RequestHeader(std::string_view request, std::string_view name);

// "+" as a space, "%HH" as that byte (a "%" without two hex digits stays),
// the bytes read as UTF-8 with U+FFFD.
std::string FormDecode(std::string_view value);

struct RevealQuery {
  std::optional<std::string> path;
  std::optional<std::string> filename;
};

// The reveal route's two values from a target that begins with kRevealRoute.
RevealQuery ParseRevealQuery(std::string_view target);

// How many header lines named `name` (ASCII case ignored) the request's
// header block holds.
std::size_t RequestHeaderCount(std::string_view request, std::string_view name);

// Whether a reveal request comes from the UI's own pages: its header block
// ended within what was read; exactly one Host, naming 127.0.0.1:PORT or
// localhost:PORT; at most one Origin, and that one the same server; at most
// one Sec-Fetch-Site, and that one same-origin or none. A repeated header is
// refused rather than judged by one of its copies, since another reader may
// take the other copy.
bool RevealRequestAllowed(std::string_view request, int port);

// The JSON answer: status line, the headers in order, the body.
std::string JsonResponse(int status, std::string_view reason, const std::string& body);

// The whole answer to one request text, given the UI root. `port` is the
// server's own port (the reveal route's origin check). Nothing (close
// without an answer) when the root cannot be canonicalised.
std::optional<std::string> AnswerShellRequest(std::string_view request, const std::string& root,
                                              int port, const RevealFn& reveal);

// One bound server. One thread accepts connections and waits for the
// request heads of all of them at once (without reading them); a connection
// reaches a serving thread only when its head has arrived whole (or has
// filled limits.request_bytes), so idle or slow clients hold no thread. A
// connection that has sent nothing by limits.io_timeout_ms is closed without
// an answer; one that has sent part of a head is answered from that part.
// At most limits.max_connections serving threads run at once; further heads
// queue for them.
class ShellHttpServer {
 public:
  struct Options {
    std::string root;
    int port = platform::EffectivePort(platform::FixedPort::kShellHttp);  // 0: a free port
    ShellHttpLimits limits;
    RevealFn reveal;  // empty: reveal_in_explorer
  };

  // Binds 127.0.0.1:port; the error is the system's text.
  static webview::Expected<std::shared_ptr<ShellHttpServer>> Bind(Options options);
  ~ShellHttpServer();

  int port() const { return port_; }
  // The accept and head-waiting loop; returns after Stop().
  void Serve();
  // Ends the loop (closing the connections that wait for their head) and
  // waits for it and for the serving threads.
  void Stop();

 private:
  struct Waiting {
    platform::Socket socket;
    std::chrono::steady_clock::time_point deadline;
  };

  explicit ShellHttpServer(Options options);
  // On the loop's thread.
  void AcceptPending(platform::ReadPoller& poller);
  void Look(platform::ReadPoller& poller, int handle);
  void CloseExpired(platform::ReadPoller& poller);
  void Release(platform::ReadPoller& poller, int handle, bool serve);
  int MillisecondsToNextDeadline() const;
  // Queues a connection whose head has arrived and starts a serving thread
  // when fewer than max_connections run.
  void Dispatch(platform::Socket connection);
  void ServeQueued();
  void HandleConnection(platform::Socket connection);

  Options options_;
  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::ReadPoller> poller_;  // set while the loop runs

  // Used by the loop's thread only.
  std::unordered_map<int, Waiting> waiting_;
  std::set<std::pair<std::chrono::steady_clock::time_point, int>> deadlines_;
  std::vector<char> peek_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;  // the loop runs
  std::deque<platform::Socket> queue_;
  std::size_t active_ = 0;  // serving threads
};

// Where start-up looks for the UI folder and what it does with the result.
struct ShellHttpStart {
  std::optional<std::string> resource_folder;  // the path service's resource folder
  std::optional<std::string> program_folder;   // the running program's folder
  std::optional<std::string> dev_folder;       // the developer build's UI folder
  int port = platform::EffectivePort(platform::FixedPort::kShellHttp);
  ShellHttpLimits limits;
  std::function<void()> navigate;               // moves the main window to the server
  std::function<void(const std::string&)> log;  // one diagnostic line (no line break)
  RevealFn reveal;                              // empty: reveal_in_explorer
};

// The candidate UI folders in order (only those whose base is known).
std::vector<std::string> ShellUiCandidates(const ShellHttpStart& start);

// Finds the UI folder, binds, starts the accept thread (detached), logs and
// waits 80 ms, then navigates. Returns the running server, or null when
// there is none (no UI folder, or the port could not be bound).
std::shared_ptr<ShellHttpServer> start_shell_http(const ShellHttpStart& start);

// With the application: its resource folder, the program folder, the
// built-in developer folder (when the build has one, or `dev_folder`),
// navigation of the window "main" and standard error.
void start_shell_http(webview::App& app, std::optional<std::string> dev_folder = std::nullopt);

// Moves the main window to "http://127.0.0.1:18599/" (the shell HTTP
// server's port in effect).
void navigate_main_to_shell(webview::App& app);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_SHELL_HTTP_H_
