#include "ondrik/webview/services.h"

#include <algorithm>

namespace ondrik::webview {

uint64_t ListenerRegistry::listen(const std::string& webview, const std::string& event) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  by_webview_[webview].emplace(event, id);
  return id;
}

bool ListenerRegistry::unlisten(const std::string& webview, const std::string& event, uint64_t id) {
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

std::vector<std::string> ListenerRegistry::targets(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [webview, events] : by_webview_) {
    if (events.count(event) > 0) out.push_back(webview);
  }
  return out;
}

void ListenerRegistry::clear(const std::string& webview) {
  std::lock_guard<std::mutex> lock(mu_);
  by_webview_.erase(webview);
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '/' || c == '_' || c == '-';
  });
}

namespace {

std::optional<uint8_t> channel(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  auto n = value.get<int64_t>();
  if (n < 0 || n > 255) return std::nullopt;
  return static_cast<uint8_t>(n);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Rgba> parse_hex_colour(const std::string& text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  std::string digits = text.substr(1);
  if (digits.size() == 3) {
    digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  }
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  uint8_t parts[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]);
    int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

std::optional<Rgba> parse_colour(const nlohmann::json& value) {
  if (value.is_string()) return parse_hex_colour(value.get<std::string>());
  std::optional<uint8_t> parts[4];
  if (value.is_array()) {
    if (value.size() != 3 && value.size() != 4) return std::nullopt;
    parts[3] = 255;
    for (size_t i = 0; i < value.size(); ++i) parts[i] = channel(value[i]);
  } else if (value.is_object()) {
    static const char* const kKeys[] = {"red", "green", "blue", "alpha"};
    for (size_t i = 0; i < 4; ++i) {
      if (value.contains(kKeys[i])) {
        parts[i] = channel(value[kKeys[i]]);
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
std::optional<std::string> window_label(ServiceHost& host, Invoke& call) {
  auto label = arg_string(call, "label");
  if (!label) {
    call.responder.reject(label.error());
    return std::nullopt;
  }
  if (!host.has_window(*label)) {
    call.responder.reject("window not found: " + *label);
    return std::nullopt;
  }
  return std::move(label).value();
}

void event_listen(ServiceHost& host, Invoke& call) {
  auto event = arg_string(call, "event");
  if (!event) return call.responder.reject(event.error());
  if (!valid_event_name(*event)) return call.responder.reject("invalid event name");
  call.responder.resolve(host.listeners().listen(call.webview_label, *event));
}

void event_unlisten(ServiceHost& host, Invoke& call) {
  auto event = arg_string(call, "event");
  if (!event) return call.responder.reject(event.error());
  if (!valid_event_name(*event)) return call.responder.reject("invalid event name");
  auto id = arg_value(call, "eventId");
  if (!id) return call.responder.reject(id.error());
  if (!id->is_number_unsigned()) {
    return call.responder.reject(invalid_args_text(call.cmd, "eventId", "invalid event id"));
  }
  host.listeners().unlisten(call.webview_label, *event, id->get<uint64_t>());
  call.responder.resolve(nullptr);
}

void window_set_theme(ServiceHost& host, Invoke& call) {
  auto label = window_label(host, call);
  if (!label) return;
  auto theme = arg_optional_string(call, "theme");
  if (!theme) return call.responder.reject(theme.error());
  std::optional<Theme> chosen;
  if (*theme == "dark") {
    chosen = Theme::kDark;
  } else if (*theme == "light") {
    chosen = Theme::kLight;
  } else if (theme->has_value()) {
    return call.responder.reject("invalid theme");
  }
  host.set_window_theme(*label, chosen);
  call.responder.resolve(nullptr);
}

void window_set_background(ServiceHost& host, Invoke& call) {
  auto label = window_label(host, call);
  if (!label) return;
  auto value = arg_value(call, "color");
  if (!value) return call.responder.reject(value.error());
  auto colour = parse_colour(*value);
  if (!colour) return call.responder.reject("invalid colour");
  host.set_window_background(*label, *colour);
  call.responder.resolve(nullptr);
}

void path_resolve_directory(ServiceHost& host, Invoke& call) {
  auto name = arg_string(call, "directory");
  if (!name) return call.responder.reject(name.error());
  const KnownFolders& folders = host.folders();
  if (*name == "home") return call.responder.resolve(folders.home);
  if (*name == "download") return call.responder.resolve(folders.download);
  if (*name == "resource") {
    if (!folders.resource) return call.responder.resolve(nullptr);
    return call.responder.resolve(*folders.resource);
  }
  call.responder.reject("unknown directory: " + *name);
}

}  // namespace

bool handle_service_command(ServiceHost& host, Invoke& call) {
  if (call.cmd == kEventListen) {
    event_listen(host, call);
  } else if (call.cmd == kEventUnlisten) {
    event_unlisten(host, call);
  } else if (call.cmd == kWindowSetTheme) {
    window_set_theme(host, call);
  } else if (call.cmd == kWindowSetBackgroundColor) {
    window_set_background(host, call);
  } else if (call.cmd == kPathResolveDirectory) {
    path_resolve_directory(host, call);
  } else {
    return false;
  }
  return true;
}

}  // namespace ondrik::webview
