// The main window's grant, in its first form: which commands pages of which
// origins in which window may call. It stands behind webview's
// CommandAuthority so that the full permission tables can replace it.
#ifndef ONDRIK_SHELL_GRANT_H_
#define ONDRIK_SHELL_GRANT_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ondrik/webview/authority.h"
#include "ondrik/webview/expected.h"

namespace ondrik::shell {

class MinimalGrant : public webview::CommandAuthority {
 public:
  // Fails when one of its URL patterns does not parse.
  static webview::Expected<std::unique_ptr<MinimalGrant>> Create();

  bool Admits(const webview::CallSite& site) const override;

  const std::set<std::string, std::less<>>& Commands() const { return commands_; }

 private:
  MinimalGrant() = default;

  std::string window_;
  std::vector<webview::UrlPattern> remote_origins_;
  std::set<std::string, std::less<>> commands_;
};

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_GRANT_H_
