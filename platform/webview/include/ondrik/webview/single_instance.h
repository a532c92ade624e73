// One running instance per user and application identifier. The first
// launch listens on a Unix socket, $XDG_RUNTIME_DIR/<identifier>.instance
// (claimed under flock of <identifier>.instance.lock beside it; without
// XDG_RUNTIME_DIR the abstract name "\0<identifier>.instance.<uid>"). A
// later launch connects, sends one JSON line {"argv":[...],"cwd":"..."} and
// waits up to 2 s for "ok". Both ends check the peer's uid (SO_PEERCRED): a
// listener or caller of another user is ignored with one line on stderr.
// Each end logs one line on stderr when a launch is handed over.
#ifndef ONDRIK_WEBVIEW_SINGLE_INSTANCE_H_
#define ONDRIK_WEBVIEW_SINGLE_INSTANCE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik::webview {

// A launch: its arguments (the first is the program path) and its folder.
struct InstanceLaunch {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const InstanceLaunch&) const = default;
};

// This process's launch: /proc/self/cmdline and the current folder, each
// repaired to UTF-8 (U+FFFD for ill-formed bytes).
InstanceLaunch CurrentLaunch();

// The largest message a listener reads (the JSON line with its newline).
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// The JSON line sent for a launch, and its reading on the listener's side:
// nothing for text that is not an object with a string array "argv" and a
// string "cwd".
std::string InstanceMessageText(const InstanceLaunch& launch);
std::optional<InstanceLaunch> ParseInstanceMessage(std::string_view line);

enum class InstanceRole {
  kPrimary,     // this process listens; `listener` is its socket
  kHandedOver,  // a running instance took the launch: this process ends
  kAlone,       // no single-instance support could be set up (see `error`)
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::kAlone;
  int listener = -1;
  std::string error;
};

struct InstanceOptions {
  std::string identifier;
  // The folder of the socket; nothing: the abstract name.
  std::optional<std::string> runtime_dir;
  std::chrono::milliseconds answer_wait{2000};
};

// The options for identifier with this process's runtime folder.
InstanceOptions DefaultInstanceOptions(const std::string& identifier);

// Becomes the listening instance, or hands `launch` to the running one.
InstanceClaim ClaimInstance(const InstanceOptions& options, const InstanceLaunch& launch);

struct InstanceServeOptions {
  // How long one connection may take to send its whole launch.
  std::chrono::milliseconds read_wait{2000};
  // Connections read at once; later ones are closed until one is done.
  std::size_t max_pending = 64;
};

// Serves the listener on a thread of its own, which reads every connection
// without blocking, each within read_wait: a whole launch of the same user
// is answered "ok" and handed to on_launch on the default GLib main
// context's loop (the main thread); a stalled client holds up neither that
// loop nor other launches. Destroying the server (on the main thread) ends
// the thread; launches not yet delivered are dropped. The listener stays
// the caller's.
class InstanceServer {
 public:
  struct Impl;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  friend std::unique_ptr<InstanceServer> ServeInstance(int, std::function<void(InstanceLaunch)>,
                                                       InstanceServeOptions);
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::unique_ptr<InstanceServer> ServeInstance(
    int listener, std::function<void(InstanceLaunch)> on_launch, InstanceServeOptions options = {});

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SINGLE_INSTANCE_H_
