// The opener: links that would open a new browsing context, or that are
// clicked with Ctrl or Shift, go to the system's default handler instead of
// the web view, for the schemes http, https, mailto and tel.
#ifndef ONDRIK_WEBVIEW_OPENER_H_
#define ONDRIK_WEBVIEW_OPENER_H_

#include <string>

#include "ondrik/webview/expected.h"

namespace ondrik::webview {

enum class NavigationKind {
  kNewWindow,  // a link with target "_blank" (or a base target) was followed
  kLinkClick,  // a link in the same browsing context was clicked
  kOther,      // script navigation, form submission, reload, ...
};

struct NavigationRequest {
  NavigationKind kind = NavigationKind::kOther;
  std::string uri;
  unsigned mouse_button = 0;  // 1 is the primary button; 0 for none
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

// True when the opener takes the navigation (and the web view must not).
bool OpenerTakes(const NavigationRequest& request);

// Starts "xdg-open URI" (argument vector, no shell) and returns at once; the
// child is reaped by the main loop.
Status OpenWithSystem(const std::string& uri);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_OPENER_H_
