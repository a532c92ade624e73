/*
 * Answers an asset request with a status, headers and a body. resolve_asset_path() reduces the URL
 * to a relative path, turns that into a provider key, tries the key and then its fallbacks in
 * order, and labels the first hit with a media type. The type is judged from the requested path
 * first and from the bytes second. No state is kept between calls.
 */
#include "ondrik/webview/asset_protocol.h"

#include "ondrik/platform/utf8.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace ondrik::webview {
namespace {

constexpr std::string_view kPage = "/index.html";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits have to lie inside the text: "%20" gives 2 * 16 + 0 = 32, a space, while a
    // trailing "%2" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// What follows the origin: the text after "scheme://authority".
std::string_view AfterOrigin(std::string_view url) {
  // Text without "://" is taken to be a path already. A URL that ends after its authority gives
  // empty text, which AssetRequestPath() turns into "index.html".
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  auto path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return {};
  return url.substr(path_start);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The keys are lower case and compared exactly, so the caller lowers ext first.
std::optional<std::string> TypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"css", "text/css"},          {"less", "text/css"},
      {"sass", "text/css"},         {"styl", "text/css"},
      {"csv", "text/csv"},          {"html", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"svg", "image/svg+xml"},     {"txt", "text/plain"},
  };
  for (const auto& [key, type] : kTable) {
    if (ext == key) return std::string(type);
  }
  return std::nullopt;
}

std::string FallbackType(std::string_view ext) {
  if (ext == "bin") return "application/octet-stream";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  return "text/html";
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header reads the same
// as an empty one.
std::string AssetResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (AsciiLower(key) == AsciiLower(name)) return value;
  }
  return {};
}

std::string AssetRequestPath(std::string_view url) {
  std::string_view rest = AfterOrigin(url);
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the name.
  // "/a%20b.js?v=1" ends up as "a b.js".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Decoding can produce bytes that are not valid UTF-8, so sanitising has to come after it.
  std::string path = utf8::Sanitize(PercentDecode(rest));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

// Puts a slash before each segment that is neither empty nor ".": "a//./b\c" becomes "/a/b/c".
// After the last segment, end + 1 passes path.size() and ends the loop.
std::string AssetKey(std::string_view path) {
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") key.append("/").append(segment);
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string AssetMediaType(std::string_view path, std::string_view bytes) {
  auto dot = path.rfind('.');
  // Without a dot the whole path stands in for the extension, so "settings" matches no table entry
  // and the bytes are looked at next.
  std::string ext = AsciiLower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (auto type = TypeByExtension(ext)) return *type;
  // A plain-text guess is passed over, because FallbackType() may still give a closer type such as
  // application/rtf, or text/html by default.
  if (auto sniffed = SniffMediaType(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  return FallbackType(ext);
}

AssetResponse resolve_asset_path(const AssetProvider& assets, std::string_view url,
                                 std::string_view origin) {
  const std::string path = AssetRequestPath(url);
  const std::string key = AssetKey(path);
  // For "settings" the order is "/settings", "/settings.html", "/settings/index.html",
  // "/index.html". The last one lets a route that has no file of its own load the main page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(kPage)};

  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  for (size_t i = 0; i < std::size(candidates); ++i) {
    std::optional<std::string> bytes = assets.Get(candidates[i]);
    if (!bytes) {
      if (i + 1 < std::size(candidates)) {
        g_debug("asset %s: %s not found, trying %s", path.c_str(), candidates[i].c_str(),
                candidates[i + 1].c_str());
      }
      continue;
    }
    const std::string& found = candidates[i];
    // The test is on the candidate that was found, not the requested path. Bodies other than pages
    // keep their exact bytes, as images and other binary data need.
    if (found.size() >= 5 && found.compare(found.size() - 5, 5, ".html") == 0) {
      response.body = utf8::Sanitize(*bytes);
    } else {
      response.body = std::move(*bytes);
    }
    response.status = 200;
    response.headers.emplace_back("Content-Type", AssetMediaType(path, response.body));
    return response;
  }
  // Reached when even "/index.html" is absent from the provider.
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body = "asset not found: " + path;
  return response;
}

}  // namespace ondrik::webview
