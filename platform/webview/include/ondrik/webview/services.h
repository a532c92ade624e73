// The layer's own page operations (the services pages may call besides the
// application's commands): events, window theme and background colours,
// well-known folders and path text, and the opener. They run against a ServiceHost, which the
// application implements over its windows and tests implement with fakes.
#ifndef ONDRIK_WEBVIEW_SERVICES_H_
#define ONDRIK_WEBVIEW_SERVICES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/webview/invoke.h"

namespace ondrik::webview {

// Operation names as pages send them, for the operations this layer runs.
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline constexpr std::string_view kEventEmit = "event.emit";
inline constexpr std::string_view kEventEmitTo = "event.emit_to";
inline constexpr std::string_view kWindowSetTheme = "window.set_theme";
inline constexpr std::string_view kWindowSetBackgroundColor = "window.set_background_color";
inline constexpr std::string_view kWebviewSetBackgroundColor = "webview.set_background_color";
inline constexpr std::string_view kPathResolveDirectory = "path.resolve_directory";
inline constexpr std::string_view kPathResolve = "path.resolve";
inline constexpr std::string_view kPathNormalize = "path.normalize";
inline constexpr std::string_view kPathJoin = "path.join";
inline constexpr std::string_view kPathDirname = "path.dirname";
inline constexpr std::string_view kPathExtname = "path.extname";
inline constexpr std::string_view kPathBasename = "path.basename";
inline constexpr std::string_view kPathIsAbsolute = "path.is_absolute";
inline constexpr std::string_view kOpenerOpenPath = "opener.open_path";
inline constexpr std::string_view kOpenerOpenUrl = "opener.open_url";
inline constexpr std::string_view kOpenerRevealItemInDir = "opener.reveal_item_in_dir";

struct Rgba {
  uint8_t red = 255;
  uint8_t green = 255;
  uint8_t blue = 255;
  uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { kLight, kDark };

// Which web views listen to which events. Thread-safe.
class ListenerRegistry {
 public:
  // A new listener id (never 0, never reused in this process).
  uint64_t Listen(const std::string& webview, const std::string& event);
  // False when no such listener exists.
  bool Unlisten(const std::string& webview, const std::string& event, uint64_t id);
  // Web views with at least one listener of event, in label order.
  std::vector<std::string> Targets(const std::string& event) const;
  // Drops every listener of a web view (its page went away).
  void Clear(const std::string& webview);

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<std::string, std::multimap<std::string, uint64_t>> by_webview_;
};

struct KnownFolders {
  std::string home;
  std::string download;
  std::optional<std::string> resource;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual bool HasWindow(const std::string& label) const = 0;
  // nullopt: follow the system again.
  virtual void SetWindowTheme(const std::string& label, std::optional<Theme> theme) = 0;
  virtual void SetWindowBackground(const std::string& label, Rgba colour) = 0;
  virtual void SetWebviewBackground(const std::string& label, Rgba colour) = 0;
  virtual ListenerRegistry& Listeners() = 0;
  virtual const KnownFolders& Folders() const = 0;
  // To every listener of the event, or only to the web view `target`.
  virtual void EmitEvent(const std::string& event, const nlohmann::json& payload,
                         const std::optional<std::string>& target) = 0;
  // A path or an address to its default application; a file shown selected
  // in the file manager (desktop_open.h). Paths are absolute.
  virtual Status OpenPath(const std::string& path) = 0;
  virtual Status OpenUrl(const std::string& url) = 0;
  virtual Status RevealItem(const std::string& path) = 0;
};

// The open-path scope: entries {"path": P} where P is a path, "$DOWNLOAD" or
// "$HOME" at its start standing for those folders, and a trailing "/**" for
// anything below the folder. `path` must be absolute; it and each base are
// compared in weakly canonical form, so ".." or a symbolic link cannot lead
// outside a base. A denied entry wins; no allowed entry refuses.
bool PathInScope(const std::string& path, const std::vector<CallScope>& scopes,
                 const KnownFolders& folders);

// The URL scope: entries {"url": GLOB}, matched (fnmatch) against the
// address as GUri writes it back (scheme in lower case). A text that does not
// parse as an absolute URI is refused.
bool UrlInScope(const std::string& url, const std::vector<CallScope>& scopes);

// The command scopes of an admitted call followed by its service's scope.
std::vector<CallScope> ScopesOf(const Admission& admission);

// Event names: one or more of [A-Za-z0-9:/_-].
bool ValidEventName(std::string_view name);

// A colour as pages send it: [r, g, b] or [r, g, b, a] (integers 0..255),
// {"red", "green", "blue", "alpha"?}, or "#rgb", "#rrggbb", "#rrggbbaa".
std::optional<Rgba> ParseColour(const nlohmann::json& value);

// Answers the call and returns true when it names one of the operations
// above; returns false (call untouched) otherwise. Runs on the main thread.
bool HandleServiceCommand(ServiceHost& host, Invoke& call);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SERVICES_H_
