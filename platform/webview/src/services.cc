/*
 * Answers a page's calls to the built-in services: events, window theme and background, path
 * arithmetic and the opener. HandleServiceCommand picks a handler by command name; the handler
 * reads its arguments, rejects on a bad one, and otherwise does the work and resolves. Opening a
 * path or URL first has to pass the scopes of the call's admission, which ScopesOf gathers and
 * InScope weighs. ListenerRegistry keeps the event listeners per web view behind one mutex.
 */
#include "ondrik/webview/services.h"

#include <fnmatch.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace ondrik::webview {

uint64_t ListenerRegistry::Listen(const std::string& webview, const std::string& event) {
  std::lock_guard<std::mutex> lock(mu_);
  // One counter serves all web views and is read under the lock, so two registrations do not get
  // the same id.
  uint64_t id = next_id_++;
  by_webview_[webview].emplace(event, id);
  return id;
}

bool ListenerRegistry::Unlisten(const std::string& webview, const std::string& event, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto view = by_webview_.find(webview);
  if (view == by_webview_.end()) return false;
  auto [first, last] = view->second.equal_range(event);
  // The id alone is not enough: web view and event must match too, so one view cannot remove
  // another's listener.
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      view->second.erase(it);
      return true;
    }
  }
  return false;
}

// Returns a copy of the labels, so the caller can work through them after the lock is released. A
// view appears once, however many listeners it has for the event.
std::vector<std::string> ListenerRegistry::Targets(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [webview, events] : by_webview_) {
    if (events.count(event) > 0) out.push_back(webview);
  }
  return out;
}

// Forgets all listeners of one web view; an unknown label changes nothing.
void ListenerRegistry::Clear(const std::string& webview) {
  std::lock_guard<std::mutex> lock(mu_);
  by_webview_.erase(webview);
}

bool ValidEventName(std::string_view name) {
  if (name.empty()) return false;
  // Plain ASCII ranges keep the answer independent of the locale. Spaces, dots and quotes are
  // refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '/' || c == '_' || c == '-';
  });
}

namespace {

// Takes whole numbers from 0 to 255 only: 255 passes, while 256, -1, 1.0 and "12" give nullopt.
std::optional<uint8_t> Channel(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  auto n = value.get<int64_t>();
  if (n < 0 || n > 255) return std::nullopt;
  return static_cast<uint8_t>(n);
}

// Returns 0 to 15, or -1 for anything that is not a hex digit.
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
    // The short form doubles each digit: "#1af" becomes 11aaff, which reads as 17, 170, 255.
    digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  }
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  // Alpha starts opaque and is overwritten only when eight digits are given.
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

// Accepts a hex string, an array of three or four channels, or an object with red, green, blue and
// optional alpha. Any other JSON type gives nullopt.
std::optional<Rgba> ParseColour(const nlohmann::json& value) {
  if (value.is_string()) return ParseHexColour(value.get<std::string>());
  // An empty slot marks a bad channel; the check at the end turns it into a failure of the whole
  // colour.
  std::optional<uint8_t> parts[4];
  if (value.is_array()) {
    if (value.size() != 3 && value.size() != 4) return std::nullopt;
    // The default for a three-element array; a fourth element replaces it in the loop below.
    parts[3] = 255;
    for (size_t i = 0; i < value.size(); ++i) parts[i] = Channel(value[i]);
  } else if (value.is_object()) {
    static const char* const kKeys[] = {"red", "green", "blue", "alpha"};
    for (size_t i = 0; i < 4; ++i) {
      if (value.contains(kKeys[i])) {
        // A key that is present but invalid leaves its slot empty, so "alpha": null fails instead
        // of falling back to 255.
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
  // On nullopt the call has already been rejected, so callers just return and must not answer
  // again.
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
  // The page gets the id back and has to pass it as eventId to unlisten.
  call.responder.Resolve(host.Listeners().Listen(call.webview_label, *event));
}

void EventUnlisten(ServiceHost& host, Invoke& call) {
  auto event = ArgString(call, "event");
  if (!event) return call.responder.Reject(event.ErrorText());
  if (!ValidEventName(*event)) return call.responder.Reject("invalid event name");
  auto id = ArgValue(call, "eventId");
  if (!id) return call.responder.Reject(id.ErrorText());
  // A negative number or a fraction is refused here, before the conversion to uint64_t below.
  if (!id->is_number_unsigned()) {
    return call.responder.Reject(InvalidArgsText(call.cmd, "eventId", "invalid event id"));
  }
  // The result is ignored on purpose of the answer: removing an unknown or already removed id
  // still resolves.
  host.Listeners().Unlisten(call.webview_label, *event, id->get<uint64_t>());
  call.responder.Resolve(nullptr);
}

void WindowSetTheme(ServiceHost& host, Invoke& call) {
  auto label = WindowLabel(host, call);
  if (!label) return;
  auto theme = ArgOptionalString(call, "theme");
  if (!theme) return call.responder.Reject(theme.ErrorText());
  // Stays empty when no theme is given, and SetWindowTheme then receives nullopt. Text other than
  // "dark" or "light" is rejected.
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

// window.set_background_color and webview.set_background_color: {label, color}.
void SetBackground(ServiceHost& host, Invoke& call) {
  auto label = WindowLabel(host, call);
  if (!label) return;
  auto value = ArgValue(call, "color");
  if (!value) return call.responder.Reject(value.ErrorText());
  auto colour = ParseColour(*value);
  if (!colour) return call.responder.Reject("invalid colour");
  // Both commands share the argument checks; only here does the command name choose between the
  // web view's and the window's background.
  if (call.cmd == kWebviewSetBackgroundColor) {
    host.SetWebviewBackground(*label, *colour);
  } else {
    host.SetWindowBackground(*label, *colour);
  }
  call.responder.Resolve(nullptr);
}

void PathResolveDirectory(ServiceHost& host, Invoke& call) {
  auto name = ArgString(call, "directory");
  if (!name) return call.responder.Reject(name.ErrorText());
  const KnownFolders& folders = host.Folders();
  if (*name == "home") return call.responder.Resolve(folders.home);
  if (*name == "download") return call.responder.Resolve(folders.download);
  if (*name == "resource") {
    // A missing resource folder is a valid state, so the page gets null and not an error.
    if (!folders.resource) return call.responder.Resolve(nullptr);
    return call.responder.Resolve(*folders.resource);
  }
  call.responder.Reject("unknown directory: " + *name);
}

// A list of path pieces under `key` (an array of strings).
std::optional<std::vector<std::string>> PathList(Invoke& call, std::string_view key) {
  auto value = ArgValue(call, key);
  if (!value) {
    call.responder.Reject(value.ErrorText());
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool ok = value->is_array();
  if (ok) {
    for (const auto& item : *value) {
      if (!item.is_string()) {
        // One item that is not a string spoils the whole list; no partial list is returned.
        ok = false;
        break;
      }
      out.push_back(item.get<std::string>());
    }
  }
  if (!ok) {
    call.responder.Reject(InvalidArgsText(call.cmd, key, "expected a list of strings"));
    return std::nullopt;
  }
  return out;
}

// Lexically normal form without a trailing separator ("." for nothing).
std::string NormalText(const std::filesystem::path& path) {
  // Works on the text alone, without touching the disk or following links. "a/b/.." normalises to
  // "a/", and the loop below makes it "a"; a lone "/" is kept.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

void PathResolve(Invoke& call) {
  auto pieces = PathList(call, "paths");
  if (!pieces) return;
  std::error_code error;
  // The error_code form turns an unreadable or deleted working directory into a rejection where
  // the other form would throw.
  std::filesystem::path out = std::filesystem::current_path(error);
  if (error) return call.responder.Reject(error.message());
  for (const auto& piece : *pieces) out /= piece;  // an absolute piece restarts
  call.responder.Resolve(NormalText(out));
}

void PathJoin(Invoke& call) {
  auto pieces = PathList(call, "paths");
  if (!pieces) return;
  // Starts empty, unlike PathResolve, so relative pieces give a relative result: "a" and "../b"
  // give "b". An absolute piece still discards what came before it.
  std::filesystem::path out;
  for (const auto& piece : *pieces) out /= piece;
  call.responder.Resolve(NormalText(out));
}

// Serves normalize, isAbsolute, dirname, extname and basename. The first two use the text as
// given; the others use it without trailing slashes.
void PathPart(Invoke& call) {
  auto text = ArgString(call, "path");
  if (!text) return call.responder.Reject(text.ErrorText());
  std::filesystem::path path(*text);
  if (call.cmd == kPathNormalize)
    return call.responder.Resolve(text->empty() ? "." : NormalText(path));
  if (call.cmd == kPathIsAbsolute) return call.responder.Resolve(path.is_absolute());
  // Trailing separators do not make a last component of their own.
  std::string trimmed = *text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // With the slash left on, "/a/b/" would have an empty filename; trimmed, its dirname is "/a" and
  // its basename "b".
  std::filesystem::path last(trimmed);
  if (call.cmd == kPathDirname) {
    // A bare name such as "file" has no parent, and the root is refused as well.
    if (!last.has_parent_path() || last == last.root_path()) {
      return call.responder.Reject("Couldn't get the parent directory");
    }
    return call.responder.Resolve(last.parent_path().string());
  }
  if (call.cmd == kPathExtname) {
    std::string ext = last.filename().extension().string();
    // A name ending in a dot has the extension ".", which counts as none. "x.tar.gz" gives "gz",
    // and ".profile" has no extension.
    if (ext.size() < 2) return call.responder.Reject("Couldn't get the extension of the file");
    return call.responder.Resolve(ext.substr(1));
  }
  // basename, with an optional suffix to strip
  std::string name = last.filename().string();
  if (name.empty() || name == "." || name == ".." || last == last.root_path()) {
    return call.responder.Reject("Couldn't get the basename");
  }
  auto ext = ArgOptionalString(call, "ext");
  if (!ext) return call.responder.Reject(ext.ErrorText());
  // The suffix goes only if something remains: "a.txt" without ".txt" is "a", but a file named
  // ".txt" keeps its name.
  if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() &&
      name.compare(name.size() - (*ext)->size(), (*ext)->size(), **ext) == 0) {
    name.resize(name.size() - (*ext)->size());
  }
  call.responder.Resolve(name);
}

void EventEmit(ServiceHost& host, Invoke& call) {
  auto event = ArgString(call, "event");
  if (!event) return call.responder.Reject(event.ErrorText());
  if (!ValidEventName(*event)) return call.responder.Reject("invalid event name");
  // Stays empty for a plain emit; only the emit-to command fills it, and there a missing or
  // malformed target is rejected.
  std::optional<std::string> target;
  if (call.cmd == kEventEmitTo) {
    // The target: a web view's label, or {"label": ...}.
    auto value = ArgValue(call, "target");
    if (!value) return call.responder.Reject(value.ErrorText());
    if (value->is_string()) {
      target = value->get<std::string>();
    } else if (value->is_object() && value->contains("label") && (*value)["label"].is_string()) {
      target = (*value)["label"].get<std::string>();
    } else {
      return call.responder.Reject(InvalidArgsText(call.cmd, "target", "invalid target"));
    }
  }
  // A missing payload is sent as JSON null.
  nlohmann::json payload = call.args.contains("payload") ? call.args["payload"] : nlohmann::json();
  host.EmitEvent(*event, payload, target);
  call.responder.Resolve(nullptr);
}

// Turns a Status into the call's one answer: null on success, the error text otherwise.
void Answer(Invoke& call, const Status& status) {
  if (status) return call.responder.Resolve(nullptr);
  call.responder.Reject(status.ErrorText());
}

void OpenerOpenPath(ServiceHost& host, Invoke& call) {
  auto path = ArgString(call, "path");
  if (!path) return call.responder.Reject(path.ErrorText());
  // The scope check comes before the host is asked to open anything, so a refused path never
  // reaches it.
  if (!PathInScope(*path, ScopesOf(call.admission), host.Folders())) {
    return call.responder.Reject("Not allowed to open path " + *path);
  }
  Answer(call, host.OpenPath(*path));
}

void OpenerOpenUrl(ServiceHost& host, Invoke& call) {
  auto url = ArgString(call, "url");
  if (!url) return call.responder.Reject(url.ErrorText());
  if (!UrlInScope(*url, ScopesOf(call.admission))) {
    return call.responder.Reject("Not allowed to open url " + *url);
  }
  Answer(call, host.OpenUrl(*url));
}

void OpenerReveal(ServiceHost& host, Invoke& call) {
  auto path = ArgString(call, "path");
  if (!path) return call.responder.Reject(path.ErrorText());
  std::error_code error;
  // A relative path is refused because it would depend on the working directory. With the
  // error_code, a path that cannot be examined counts as not found.
  if (path->empty() || !std::filesystem::path(*path).is_absolute() ||
      !std::filesystem::exists(std::filesystem::path(*path), error)) {
    return call.responder.Reject("path not found: " + *path);
  }
  Answer(call, host.RevealItem(*path));
}

// The weakly canonical form of an absolute path; nullopt when it fails.
std::optional<std::filesystem::path> Canonical(const std::filesystem::path& path) {
  std::error_code error;
  // Resolves links in the part of the path that exists and tidies the rest by text, so a file that
  // does not exist yet can still be compared.
  std::filesystem::path out = std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

// True for paths strictly under base, not for base itself.
bool Below(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::string text = path.string();
  std::string prefix = base.string();
  // The added slash makes the comparison stop at a whole component: "/srv/ab" is not below
  // "/srv/a", but "/srv/a/b" is.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// One {"path": P} entry against a canonical path.
bool PathEntryMatches(const nlohmann::json& entry, const std::filesystem::path& path,
                      const KnownFolders& folders) {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
  std::string pattern = entry["path"].get<std::string>();
  for (const auto& [variable, folder] :
       {std::pair<std::string_view, const std::string*>{"$DOWNLOAD", &folders.download},
        std::pair<std::string_view, const std::string*>{"$HOME", &folders.home}}) {
    // The variable must be followed by a slash or the end. "$HOME/x" is expanded; "$HOMES" is not,
    // and then fails the leading slash check below.
    if (pattern.compare(0, variable.size(), variable) == 0 &&
        (pattern.size() == variable.size() || pattern[variable.size()] == '/')) {
      // Without a known folder the entry matches nothing; expanding to an empty string would turn
      // "$HOME/x" into "/x".
      if (folder->empty()) return false;
      pattern = *folder + pattern.substr(variable.size());
      break;
    }
  }
  bool below = false;
  if (pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "/**") == 0) {
    below = true;
    pattern.resize(pattern.size() - 3);
  }
  if (pattern.empty() || pattern[0] != '/') return false;
  // The caller's path is canonical already, so the pattern must be too; otherwise a folder reached
  // through a link would not compare equal.
  auto base = Canonical(pattern);
  if (!base) return false;
  return below ? Below(path, *base) : path == *base;
}

bool UrlEntryMatches(const nlohmann::json& entry, const std::string& url) {
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) return false;
  return fnmatch(entry["url"].get<std::string>().c_str(), url.c_str(), 0) == 0;
}

// The address as GUri writes it back; nullopt when it does not parse.
std::optional<std::string> NormalUrl(const std::string& text) {
  GError* error = nullptr;
  // Percent escapes are left as they are, so an escaped character is not turned into a separator
  // before the comparison.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  gchar* written = g_uri_to_string(parsed);
  std::string out = written ? written : "";
  g_free(written);
  g_uri_unref(parsed);
  return out;
}

// Weighs the entries of all scopes together: a matching denial in any scope wins over every
// allowance, whatever their order. With no scopes, or no match, the answer is no.
template <class Matches>
bool InScope(const std::vector<CallScope>& scopes, Matches matches) {
  bool allowed = false;
  for (const CallScope& scope : scopes) {
    for (const auto& entry : scope.denied) {
      if (matches(entry)) return false;
    }
    for (const auto& entry : scope.allowed) {
      if (matches(entry)) allowed = true;
    }
  }
  return allowed;
}

}  // namespace

// Joins the command's own scopes with the service's scope, if there is one, so that a denial in
// either applies.
std::vector<CallScope> ScopesOf(const Admission& admission) {
  std::vector<CallScope> out = admission.command_scopes;
  if (admission.service_scope) out.push_back(*admission.service_scope);
  return out;
}

bool PathInScope(const std::string& path, const std::vector<CallScope>& scopes,
                 const KnownFolders& folders) {
  // Only absolute paths can be in scope; an empty or relative one is refused before the disk is
  // consulted.
  if (path.empty() || path[0] != '/') return false;
  auto canonical = Canonical(path);
  if (!canonical) return false;
  return InScope(scopes, [&](const nlohmann::json& entry) {
    return PathEntryMatches(entry, *canonical, folders);
  });
}

bool UrlInScope(const std::string& url, const std::vector<CallScope>& scopes) {
  // Patterns are compared with the address as GUri writes it, so an address that does not parse is
  // out of scope.
  auto normal = NormalUrl(url);
  if (!normal) return false;
  return InScope(scopes,
                 [&](const nlohmann::json& entry) { return UrlEntryMatches(entry, *normal); });
}

// Returns true once a handler has taken the call, even if it was rejected. False means that the
// command is unknown here and the call has not been answered.
bool HandleServiceCommand(ServiceHost& host, Invoke& call) {
  if (call.cmd == kEventListen) {
    EventListen(host, call);
  } else if (call.cmd == kEventUnlisten) {
    EventUnlisten(host, call);
  } else if (call.cmd == kWindowSetTheme) {
    WindowSetTheme(host, call);
  } else if (call.cmd == kWindowSetBackgroundColor || call.cmd == kWebviewSetBackgroundColor) {
    SetBackground(host, call);
  } else if (call.cmd == kEventEmit || call.cmd == kEventEmitTo) {
    EventEmit(host, call);
  } else if (call.cmd == kPathResolveDirectory) {
    PathResolveDirectory(host, call);
  } else if (call.cmd == kPathResolve) {
    PathResolve(call);
  } else if (call.cmd == kPathJoin) {
    PathJoin(call);
  } else if (call.cmd == kPathNormalize || call.cmd == kPathDirname || call.cmd == kPathExtname ||
             call.cmd == kPathBasename || call.cmd == kPathIsAbsolute) {
    PathPart(call);
  } else if (call.cmd == kOpenerOpenPath) {
    OpenerOpenPath(host, call);
  } else if (call.cmd == kOpenerOpenUrl) {
    OpenerOpenUrl(host, call);
  } else if (call.cmd == kOpenerRevealItemInDir) {
    OpenerReveal(host, call);
  } else {
    return false;
  }
  return true;
}

}  // namespace ondrik::webview
