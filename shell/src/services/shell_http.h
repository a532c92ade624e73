// The shell HTTP server: the desktop UI from a folder on disk over loopback
// HTTP/1.1 on 127.0.0.1:18599, plus the route "/__sorvi/reveal-download"
// through which the UI's own pages ask to show a downloaded file. The
// set-up step starts it and moves the main window to it.
#ifndef ONDRIK_SHELL_SERVICES_SHELL_HTTP_H_
#define ONDRIK_SHELL_SERVICES_SHELL_HTTP_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/downloads.h"
#include "ondrik/platform/net.h"
#include "ondrik/webview/expected.h"

namespace ondrik::webview {
class App;
}  // namespace ondrik::webview

namespace ondrik::shell {

inline constexpr const char* kShellHttpHost = "127.0.0.1";
inline constexpr int kShellHttpPort = 18599;
inline constexpr std::string_view kRevealRoute = "/__sorvi/reveal-download";

struct ShellHttpLimits {
  std::size_t request_bytes = 4096;  // what is read of one request
  int io_timeout_ms = 5000;          // receive and send time-outs
  std::size_t max_connections = 64;  // connection threads at once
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

// Whether a reveal request comes from the UI's own pages: Host names
// 127.0.0.1:PORT or localhost:PORT, an Origin (when sent) is the same
// server, and Sec-Fetch-Site (when sent) is same-origin or none.
bool RevealRequestAllowed(std::string_view request, int port);

// The JSON answer: status line, the headers in order, the body.
std::string JsonResponse(int status, std::string_view reason, const std::string& body);

// The whole answer to one request text, given the UI root. `port` is the
// server's own port (the reveal route's origin check). Nothing (close
// without an answer) when the root cannot be canonicalised.
std::optional<std::string> AnswerShellRequest(std::string_view request, const std::string& root,
                                              int port, const RevealFn& reveal);

// One bound server: the accept loop, a thread per connection (at most
// limits.max_connections at once; the loop waits for a free one).
class ShellHttpServer {
 public:
  struct Options {
    std::string root;
    int port = kShellHttpPort;  // 0: a free port
    ShellHttpLimits limits;
    RevealFn reveal;  // empty: reveal_in_explorer
  };

  // Binds 127.0.0.1:port; the error is the system's text.
  static webview::Expected<std::shared_ptr<ShellHttpServer>> Bind(Options options);
  ~ShellHttpServer();

  int port() const { return port_; }
  // The accept loop; returns after Stop().
  void Serve();
  // Ends the accept loop and waits for the connection threads.
  void Stop();

 private:
  explicit ShellHttpServer(Options options) : options_(std::move(options)) {}
  void HandleConnection(platform::Socket connection);

  Options options_;
  platform::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

// Where start-up looks for the UI folder and what it does with the result.
struct ShellHttpStart {
  std::optional<std::string> resource_folder;  // the path service's resource folder
  std::optional<std::string> program_folder;   // the running program's folder
  std::optional<std::string> dev_folder;       // the developer build's UI folder
  int port = kShellHttpPort;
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

// Moves the main window to "http://127.0.0.1:18599/".
void navigate_main_to_shell(webview::App& app);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_SHELL_HTTP_H_
