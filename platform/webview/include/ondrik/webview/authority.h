// The check that admits or refuses a page call before it is dispatched.
// The web-view layer asks a CommandAuthority for every keyed call; the shell
// supplies the grant.
#ifndef ONDRIK_WEBVIEW_AUTHORITY_H_
#define ONDRIK_WEBVIEW_AUTHORITY_H_

#include <string>
#include <string_view>

#include "ondrik/webview/expected.h"

namespace ondrik::webview {

// The calling page as the layer classes it. Pages of a URI scheme that the
// layer serves itself are local; every other page is remote and is matched
// by the address of the top page.
struct PageOrigin {
  bool local = false;
  std::string uri;  // the top page's address
};

// Classes a top-page address: local when its scheme is local_scheme.
PageOrigin ClassifyPage(std::string_view uri, std::string_view local_scheme);

// What a command name is checked against.
struct CallSite {
  std::string_view cmd;
  std::string_view window_label;
  std::string_view webview_label;
  const PageOrigin& origin;
};

class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // True when the call may go on to dispatch. Must be safe to call from the
  // main thread at any time; implementations are read-only once built.
  virtual bool Admits(const CallSite& site) const = 0;
};

// A whole-origin pattern such as "http://127.0.0.1:18599/*": it fixes the
// scheme, host and port and admits every path, query and fragment. Addresses
// are parsed (not prefix-compared), so "http://127.0.0.1:18599.example/" or
// another port never match.
class UrlPattern {
 public:
  // Fails for a text that does not parse, has no host, or whose path is not
  // "/*".
  static Expected<UrlPattern> Parse(std::string_view text);

  bool Matches(std::string_view uri) const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  int port_ = -1;
};

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_AUTHORITY_H_
