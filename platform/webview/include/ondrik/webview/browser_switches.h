// The web view's browser switches (Chromium-style "--name=value" words, as
// the shell writes them for WebView2) mapped onto what WebKitGTK offers:
//   --proxy-server=direct://      no proxy for any request (the network
//                                 proxy mode "no proxy"), whatever the
//                                 system's or the environment's proxy says
//   --proxy-server=<uri>          that proxy for every request
//   --proxy-bypass-list=a;b;...   the hosts that go around that proxy
//                                 ("<-loopback>" has no meaning here)
// Every other switch has no WebKitGTK equivalent and is only reported. A
// word that does not begin with "--" belongs to the switch before it.
#ifndef ONDRIK_WEBVIEW_BROWSER_SWITCHES_H_
#define ONDRIK_WEBVIEW_BROWSER_SWITCHES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik::webview {

struct BrowserSwitches {
  // --proxy-server=direct://
  bool direct = false;
  // --proxy-server=<uri> other than direct://
  std::optional<std::string> proxy;
  // --proxy-bypass-list entries, "<-loopback>" left out.
  std::vector<std::string> bypass;
  // The switches with no WebKitGTK equivalent, as written.
  std::vector<std::string> unmapped;
  bool operator==(const BrowserSwitches&) const = default;
};

// Reads the whitespace-separated switches of `text`.
BrowserSwitches ReadBrowserSwitches(std::string_view text);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_BROWSER_SWITCHES_H_
