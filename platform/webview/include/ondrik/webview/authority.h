// The check that admits or refuses a page call before it is dispatched.
// The web-view layer asks a CommandAuthority for every keyed call; the shell
// supplies the grant.
#ifndef ONDRIK_WEBVIEW_AUTHORITY_H_
#define ONDRIK_WEBVIEW_AUTHORITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// Values that bind what an admitted call may reach (paths, addresses), as
// the grant lists them: each entry a JSON object.
struct CallScope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

// What an admitted call carries to its service: the scopes of the grant
// entries that admitted it, and the scope of the whole service.
struct Admission {
  std::vector<CallScope> command_scopes;
  std::optional<CallScope> service_scope;
};

class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // The admission when the call may go on to dispatch, nullopt when it is
  // refused. Must be safe to call from the main thread at any time;
  // implementations are read-only once built.
  virtual std::optional<Admission> Check(const CallSite& site) const = 0;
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
