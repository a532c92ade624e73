/*
 * Decides which navigations leave the web view and starts xdg-open on an address. OpenerTakes
 * filters by button, modifiers, scheme and kind; OpenWithSystem reports only whether the program
 * started, not whether it opened anything.
 */
#include "ondrik/webview/opener.h"

#include <glib.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstring>

extern char** environ;

namespace ondrik::webview {
namespace {

bool OpenerScheme(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (scheme == nullptr) return false;
  gchar* lower = g_ascii_strdown(scheme, -1);
  bool ok = std::strcmp(lower, "http") == 0 || std::strcmp(lower, "https") == 0 ||
            std::strcmp(lower, "mailto") == 0 || std::strcmp(lower, "tel") == 0;
  g_free(lower);
  g_free(scheme);
  return ok;
}

void ReapChild(GPid pid, gint /*status*/, gpointer /*data*/) { g_spawn_close_pid(pid); }

}  // namespace

bool OpenerTakes(const NavigationRequest& request) {
  if (request.mouse_button != 1 || request.alt || request.meta) return false;
  if (!OpenerScheme(request.uri)) return false;
  switch (request.kind) {
    case NavigationKind::kNewWindow:
      return true;
    case NavigationKind::kLinkClick:
      // A plain left click stays in the view; Ctrl or Shift sends the link out.
      return request.ctrl || request.shift;
    case NavigationKind::kOther:
      return false;
  }
  return false;
}

Status OpenWithSystem(const std::string& uri) {
  std::string program = "xdg-open";
  std::string argument = uri;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return MakeError("cannot start xdg-open: " + std::string(std::strerror(rc)));
  // Reaps the child once it exits, so no zombie stays; this needs a running GLib main loop.
  g_child_watch_add(pid, ReapChild, nullptr);
  return OkStatus();
}

}  // namespace ondrik::webview
