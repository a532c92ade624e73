// The browser switches' network settings applied to a web context: its
// proxy mode (no proxy, one proxy with its bypass list, or the system's when
// no switch says otherwise). Set before the context's first load, so that
// every page, frame and download of the context follows it.
#ifndef ONDRIK_WEBVIEW_SRC_NETWORK_SETTINGS_H_
#define ONDRIK_WEBVIEW_SRC_NETWORK_SETTINGS_H_

#include <webkit2/webkit2.h>

#include "ondrik/webview/browser_switches.h"

namespace ondrik::webview {

void ApplyBrowserSwitches(WebKitWebContext* context, const BrowserSwitches& switches);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SRC_NETWORK_SETTINGS_H_
