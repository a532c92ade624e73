// One running instance per user and application identifier. The first
// launch listens on a Unix socket, $XDG_RUNTIME_DIR/<identifier>.instance
// (claimed under flock of <identifier>.instance.lock beside it; without
// XDG_RUNTIME_DIR the abstract name "\0<identifier>.instance.<uid>"). A
// later launch connects, sends one JSON line {"argv":[...],"cwd":"..."} and
// waits up to 2 s for "ok". Both ends check the peer's uid (SO_PEERCRED): a
// listener or caller of another user is ignored with one line on stderr.
#ifndef ONDRIK_WEBVIEW_SINGLE_INSTANCE_H_
#define ONDRIK_WEBVIEW_SINGLE_INSTANCE_H_

#include <chrono>
#include <functional>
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

// Serves the listener on the default GLib main context: each accepted launch
// of the same user is answered "ok" and handed to on_launch on the main
// loop's thread. Returns the GLib source id.
unsigned ServeInstance(int listener, std::function<void(InstanceLaunch)> on_launch);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SINGLE_INSTANCE_H_
