/*
 * Decides whether a page address uses the app's own scheme and whether an address fits a URL
 * pattern. ClassifyPage() compares just the text before the first colon, while UrlPattern parses
 * both sides with ParseAddress() and compares scheme, host and port. Parsing lowers the case of
 * scheme and host and fills in known default ports, so plain equality is enough.
 */
#include "ondrik/webview/authority.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace ondrik::webview {
namespace {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

struct ParsedAddress {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string path;
};

std::optional<ParsedAddress> ParseAddress(std::string_view uri) {
  std::string text(uri);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (parsed == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  ParsedAddress out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  out.scheme = AsciiLower(scheme ? scheme : "");
  out.host = AsciiLower(host ? host : "");
  out.port = g_uri_get_port(parsed);
  // GLib reports -1 when no port is given. An https address without one becomes 443 and equals the
  // same address with ":443"; a scheme with no known default keeps -1.
  if (out.port < 0) out.port = DefaultPort(out.scheme);
  const char* path = g_uri_get_path(parsed);
  out.path = path ? path : "";
  // The strings read above belong to parsed, so they are copied into out before this frees them.
  g_uri_unref(parsed);
  return out;
}

}  // namespace

PageOrigin ClassifyPage(std::string_view uri, std::string_view local_scheme) {
  PageOrigin origin;
  origin.uri = std::string(uri);
  auto colon = uri.find(':');
  // Text without a colon has no scheme and counts as not local.
  origin.local = colon != std::string_view::npos &&
                 AsciiLower(uri.substr(0, colon)) == AsciiLower(local_scheme);
  return origin;
}

Expected<UrlPattern> UrlPattern::Parse(std::string_view text) {
  auto address = ParseAddress(text);
  if (!address || address->host.empty())
    return MakeError("invalid url pattern: " + std::string(text));
  if (address->path != "/*") return MakeError("unsupported url pattern path: " + std::string(text));
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = address->scheme;
  pattern.host_ = address->host;
  pattern.port_ = address->port;
  return pattern;
}

bool UrlPattern::Matches(std::string_view uri) const {
  auto address = ParseAddress(uri);
  if (!address) return false;
  // The host is compared whole, so a subdomain of the pattern's host does not match.
  return address->scheme == scheme_ && address->host == host_ && address->port == port_;
}

}  // namespace ondrik::webview
