#include "ondrik/webview/services.h"

#include <algorithm>

namespace ondrik::webview {

uint64_t ListenerRegistry::Listen(const std::string& webview, const std::string& event) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  by_webview_[webview].emplace(event, id);
  return id;
}

bool ListenerRegistry::Unlisten(const std::string& webview, const std::string& event, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto view = by_webview_.find(webview);
  if (view == by_webview_.end()) return false;
  auto [first, last] = view->second.equal_range(event);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      view->second.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> ListenerRegistry::Targets(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [webview, events] : by_webview_) {
    if (events.count(event) > 0) out.push_back(webview);
  }
  return out;
}

void ListenerRegistry::Clear(const std::string& webview) {
  std::lock_guard<std::mutex> lock(mu_);
  by_webview_.erase(webview);
}

bool ValidEventName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '/' || c == '_' || c == '-';
  });
}

namespace {

std::optional<uint8_t> Channel(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  auto n = value.get<int64_t>();
  if (n < 0 || n > 255) return std::nullopt;
  return static_cast<uint8_t>(n);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Rgba> ParseHexColour(const std::string& text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  std::string digits = text.substr(1);
  if (digits.size() == 3) {
    digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  }
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  uint8_t parts[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = HexDigit(digits[i]);
    int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

std::optional<Rgba> ParseColour(const nlohmann::json& value) {
  if (value.is_string()) return ParseHexColour(value.get<std::string>());
  std::optional<uint8_t> parts[4];
  if (value.is_array()) {
    if (value.size() != 3 && value.size() != 4) return std::nullopt;
    parts[3] = 255;
    for (size_t i = 0; i < value.size(); ++i) parts[i] = Channel(value[i]);
  } else if (value.is_object()) {
    static const char* const kKeys[] = {"red", "green", "blue", "alpha"};
    for (size_t i = 0; i < 4; ++i) {
      if (value.contains(kKeys[i])) {
        parts[i] = Channel(value[kKeys[i]]);
      } else if (i < 3) {
        return std::nullopt;
      } else {
        parts[3] = 255;
      }
    }
  } else {
    return std::nullopt;
  }
  for (const auto& part : parts) {
    if (!part) return std::nullopt;
  }
  return Rgba{*parts[0], *parts[1], *parts[2], *parts[3]};
}

namespace {

// Reads "label" and checks that the window exists; rejects the call if not.
std::optional<std::string> WindowLabel(ServiceHost& host, Invoke& call) {
  auto label = ArgString(call, "label");
  if (!label) {
    call.responder.Reject(label.ErrorText());
    return std::nullopt;
  }
  if (!host.HasWindow(*label)) {
    call.responder.Reject("window not found: " + *label);
    return std::nullopt;
  }
  return std::move(label).Value();
}

void EventListen(ServiceHost& host, Invoke& call) {
  auto event = ArgString(call, "event");
  if (!event) return call.responder.Reject(event.ErrorText());
  if (!ValidEventName(*event)) return call.responder.Reject("invalid event name");
  call.responder.Resolve(host.Listeners().Listen(call.webview_label, *event));
}

void EventUnlisten(ServiceHost& host, Invoke& call) {
  auto event = ArgString(call, "event");
  if (!event) return call.responder.Reject(event.ErrorText());
  if (!ValidEventName(*event)) return call.responder.Reject("invalid event name");
  auto id = ArgValue(call, "eventId");
  if (!id) return call.responder.Reject(id.ErrorText());
  if (!id->is_number_unsigned()) {
    return call.responder.Reject(InvalidArgsText(call.cmd, "eventId", "invalid event id"));
  }
  host.Listeners().Unlisten(call.webview_label, *event, id->get<uint64_t>());
  call.responder.Resolve(nullptr);
}

void WindowSetTheme(ServiceHost& host, Invoke& call) {
  auto label = WindowLabel(host, call);
  if (!label) return;
  auto theme = ArgOptionalString(call, "theme");
  if (!theme) return call.responder.Reject(theme.ErrorText());
  std::optional<Theme> chosen;
  if (*theme == "dark") {
    chosen = Theme::kDark;
  } else if (*theme == "light") {
    chosen = Theme::kLight;
  } else if (theme->has_value()) {
    return call.responder.Reject("invalid theme");
  }
  host.SetWindowTheme(*label, chosen);
  call.responder.Resolve(nullptr);
}

void WindowSetBackground(ServiceHost& host, Invoke& call) {
  auto label = WindowLabel(host, call);
  if (!label) return;
  auto value = ArgValue(call, "color");
  if (!value) return call.responder.Reject(value.ErrorText());
  auto colour = ParseColour(*value);
  if (!colour) return call.responder.Reject("invalid colour");
  host.SetWindowBackground(*label, *colour);
  call.responder.Resolve(nullptr);
}

void PathResolveDirectory(ServiceHost& host, Invoke& call) {
  auto name = ArgString(call, "directory");
  if (!name) return call.responder.Reject(name.ErrorText());
  const KnownFolders& folders = host.Folders();
  if (*name == "home") return call.responder.Resolve(folders.home);
  if (*name == "download") return call.responder.Resolve(folders.download);
  if (*name == "resource") {
    if (!folders.resource) return call.responder.Resolve(nullptr);
    return call.responder.Resolve(*folders.resource);
  }
  call.responder.Reject("unknown directory: " + *name);
}

}  // namespace

bool HandleServiceCommand(ServiceHost& host, Invoke& call) {
  if (call.cmd == kEventListen) {
    EventListen(host, call);
  } else if (call.cmd == kEventUnlisten) {
    EventUnlisten(host, call);
  } else if (call.cmd == kWindowSetTheme) {
    WindowSetTheme(host, call);
  } else if (call.cmd == kWindowSetBackgroundColor) {
    WindowSetBackground(host, call);
  } else if (call.cmd == kPathResolveDirectory) {
    PathResolveDirectory(host, call);
  } else {
    return false;
  }
  return true;
}

}  // namespace ondrik::webview
