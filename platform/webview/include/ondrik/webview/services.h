// The layer's own page operations (the services pages may call besides the
// application's commands): events, window theme and background colour, and
// well-known folders. They run against a ServiceHost, which the application
// implements over its windows and tests implement with fakes.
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

// Operation names as pages send them.
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline constexpr std::string_view kWindowSetTheme = "window.set_theme";
inline constexpr std::string_view kWindowSetBackgroundColor = "window.set_background_color";
inline constexpr std::string_view kPathResolveDirectory = "path.resolve_directory";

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
  virtual ListenerRegistry& Listeners() = 0;
  virtual const KnownFolders& Folders() const = 0;
};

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
