#include "ondrik/webview/opener.h"

#include <glib.h>

#include <cstring>

#include "ondrik/webview/desktop_open.h"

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

}  // namespace

bool OpenerTakes(const NavigationRequest& request) {
  if (request.mouse_button != 1 || request.alt || request.meta) return false;
  if (!OpenerScheme(request.uri)) return false;
  switch (request.kind) {
    case NavigationKind::kNewWindow:
      return true;
    case NavigationKind::kLinkClick:
      return request.ctrl || request.shift;
    case NavigationKind::kOther:
      return false;
  }
  return false;
}

Status OpenWithSystem(const std::string& uri) {
  Status opened = OpenUri(uri);
  if (!opened) return MakeError("cannot start xdg-open: " + opened.ErrorText());
  return OkStatus();
}

}  // namespace ondrik::webview
