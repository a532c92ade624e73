/*
 * Translates a Chromium-style command line into proxy settings. The text is first cut into
 * switches, then each one is matched by its prefix: proxy switches fill the direct, proxy and
 * bypass fields, and the rest is kept in unmapped for the caller. Switches are applied from left
 * to right, so a later proxy server overrides an earlier one while bypass entries add up.
 */
#include "ondrik/webview/browser_switches.h"

namespace ondrik::webview {

namespace {

constexpr std::string_view kProxyServer = "--proxy-server=";
constexpr std::string_view kProxyBypass = "--proxy-bypass-list=";
constexpr std::string_view kDirect = "direct://";
// Chromium's "do not bypass loopback implicitly": WebKitGTK never bypasses
// implicitly, so it has no counterpart.
constexpr std::string_view kNoImplicitLoopback = "<-loopback>";

// The switches of `text`: a word that does not begin with "--" belongs to the
// switch before it ("--host-resolver-rules=MAP localhost 127.0.0.1" is one).
std::vector<std::string> Switches(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    std::string_view word = text.substr(at, end - at);
    if (!word.empty()) {
      // A continuation is joined with one space, whatever blanks stood there before. A first word
      // without "--" has no switch to join and becomes an entry of its own.
      if (word.substr(0, 2) != "--" && !out.empty()) {
        out.back().append(" ").append(word);
      } else {
        out.emplace_back(word);
      }
    }
    at = end;
  }
  return out;
}

// Splits at semicolons and skips empty entries: "a;;<-loopback>;b" adds a and b.
void AddBypass(std::string_view list, std::vector<std::string>& out) {
  size_t at = 0;
  // After the last entry, at becomes size() + 1, which ends the loop. An empty list makes one pass
  // and adds nothing.
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    if (!entry.empty() && entry != kNoImplicitLoopback) out.emplace_back(entry);
    at = end + 1;
  }
}

}  // namespace

BrowserSwitches ReadBrowserSwitches(std::string_view text) {
  BrowserSwitches out;
  for (const std::string& word : Switches(text)) {
    std::string_view view(word);
    if (view.substr(0, kProxyServer.size()) == kProxyServer) {
      std::string_view value = view.substr(kProxyServer.size());
      // The direct flag and a proxy exclude each other, so setting one clears the other. A switch
      // with an empty value changes neither and leaves an earlier choice standing.
      if (value == kDirect) {
        out.direct = true;
        out.proxy.reset();
      } else if (!value.empty()) {
        out.direct = false;
        out.proxy = std::string(value);
      }
      continue;
    }
    if (view.substr(0, kProxyBypass.size()) == kProxyBypass) {
      AddBypass(view.substr(kProxyBypass.size()), out.bypass);
      continue;
    }
    out.unmapped.push_back(word);
  }
  return out;
}

}  // namespace ondrik::webview
