/*
 * Admits a page call only when its window label, command name and page origin all pass. Create()
 * fills the three fields these checks use, and Admits() only reads them, so URL patterns are
 * parsed once and not on each call.
 */
#include "ondrik/shell/grant.h"

#include "ondrik/shell/shell_config.h"
#include "ondrik/webview/services.h"

namespace ondrik::shell {
namespace {

// Pages of the shell HTTP server, by address and by name.
constexpr const char* kRemoteOrigins[] = {"http://127.0.0.1:18599/*", "http://localhost:18599/*"};

constexpr const char* kShellCommands[] = {
    "downloads_dir",   "runtime_status",   "worker_sidecar_status", "reveal_download",
    "set_shell_chrome", "local_cap_invoke", "gateway_http_request",
};

}  // namespace

webview::Expected<std::unique_ptr<MinimalGrant>> MinimalGrant::Create() {
  // The constructor is private, so std::make_unique cannot reach it. An early error return frees
  // the partly filled grant.
  std::unique_ptr<MinimalGrant> grant(new MinimalGrant());
  grant->window_ = std::string(kMainWindowLabel);
  for (const char* text : kRemoteOrigins) {
    auto pattern = webview::UrlPattern::Parse(text);
    if (!pattern) return webview::MakeError(pattern.ErrorText());
    grant->remote_origins_.push_back(std::move(pattern).Value());
  }
  for (const char* name : kShellCommands) grant->commands_.insert(name);
  for (std::string_view name : {webview::kEventListen, webview::kEventUnlisten, webview::kWindowSetTheme,
                                webview::kWindowSetBackgroundColor, webview::kPathResolveDirectory}) {
    // The set holds std::string, and a string_view does not convert to it implicitly.
    grant->commands_.insert(std::string(name));
  }
  return grant;
}

bool MinimalGrant::Admits(const webview::CallSite& site) const {
  // The window pattern has no wildcard: the label "main" alone, case-sensitively.
  if (site.window_label != window_) return false;
  if (commands_.find(site.cmd) == commands_.end()) return false;
  // Local pages skip the URL patterns but have already passed the window and command checks. A
  // remote page needs one matching pattern.
  if (site.origin.local) return true;
  for (const auto& pattern : remote_origins_) {
    if (pattern.Matches(site.origin.uri)) return true;
  }
  return false;
}

}  // namespace ondrik::shell
