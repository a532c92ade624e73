/*
 * Tests how an asset URL becomes a response: first the request path and lookup key, then the file
 * or fallback page, and last the media type taken from the extension or the leading bytes. An
 * in-memory provider stands in for the real assets. The table-driven tests set a SCOPED_TRACE for
 * each row, so a failure names the URL or path that caused it.
 */
#include "ondrik/webview/asset_protocol.h"

#include <gtest/gtest.h>

#include <map>

namespace ondrik::webview {
namespace {

class MapAssets : public AssetProvider {
 public:
  // The transparent comparator lets Get search with a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> Get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// The explicit lengths keep the zero bytes, at which a plain C string would end.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);

MapAssets SampleAssets() {
  MapAssets assets;
  assets.files["/index.html"] = "<!doctype html><p>page</p>";
  assets.files["/assets/index-abc.js"] = "console.log(1)\n";
  assets.files["/assets/index-abc.css"] = "p{}";
  assets.files["/brand/favicon.png"] = kPng;
  assets.files["/docs.html"] = "<p>docs</p>";
  assets.files["/guide/index.html"] = "<p>guide</p>";
  assets.files["/data.weird"] = "plain words";
  return assets;
}

// The request path is percent-decoded and loses its query, fragment and trailing slash, and an
// empty one becomes index.html. Bad escapes such as %zz stay as written. The key then gains a
// leading slash, turns backslashes into slashes and drops empty and "." segments, so
// "assets//./index-abc.js" gives "/assets/index-abc.js". A ".." segment is kept, not resolved.
TEST(AssetPath, RequestPathAndKey) {
  struct Case {
    const char* url;
    const char* path;
    const char* key;
  } cases[] = {
      {"ondrik://localhost", "index.html", "/index.html"},
      {"ondrik://localhost/", "index.html", "/index.html"},
      {"ondrik://localhost/assets/index-abc.js?v=1#x", "assets/index-abc.js",
       "/assets/index-abc.js"},
      {"ondrik://localhost/assets/index-abc.js/", "assets/index-abc.js", "/assets/index-abc.js"},
      {"ondrik://localhost/%61ssets/x.css", "assets/x.css", "/assets/x.css"},
      {"ondrik://localhost/a%zzb", "a%zzb", "/a%zzb"},
      {"ondrik://localhost/a%2", "a%2", "/a%2"},
      {"ondrik://localhost/assets%5Cindex-abc.js", "assets\\index-abc.js", "/assets/index-abc.js"},
      {"ondrik://localhost/assets//./index-abc.js", "assets//./index-abc.js",
       "/assets/index-abc.js"},
      {"ondrik://localhost/a/../b", "a/../b", "/a/../b"},
      {"ondrik://localhost/%ff", "\xEF\xBF\xBD", "/\xEF\xBF\xBD"},
      // A cut-off sequence is one invalid sequence: one replacement character.
      {"ondrik://localhost/%e4%b8x", "\xEF\xBF\xBDx", "/\xEF\xBF\xBDx"},
      {"ondrik://localhost/.", ".", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string path = AssetRequestPath(c.url);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(AssetKey(path), c.key);
  }
}

// Covers the order of fallbacks: "/docs" finds "/docs.html", "/guide" finds "/guide/index.html",
// and an unmatched path such as "/settings" gets the index page with status 200. Lookup is
// case-sensitive, so "/BRAND/FAVICON.PNG" also gets the index page. The type follows the requested
// path first: "/assets/missing.js" carries the page's body but is still labelled text/javascript.
TEST(AssetProtocol, ResolvesFilesFallbacksAndMediaTypes) {
  MapAssets assets = SampleAssets();
  const std::string page = assets.files["/index.html"];
  struct Case {
    const char* url;
    std::string body;
    const char* type;
  } cases[] = {
      {"ondrik://localhost/", page, "text/html"},
      {"ondrik://localhost/settings", page, "text/html"},
      {"ondrik://localhost/assets/", page, "text/html"},
      {"ondrik://localhost/portal/v2/overview", page, "text/html"},
      {"ondrik://localhost/assets/index-abc.js?v=1#x", "console.log(1)\n", "text/javascript"},
      {"ondrik://localhost/assets/index-abc.js/", "console.log(1)\n", "text/javascript"},
      {"ondrik://localhost/%61ssets/index-abc.css", "p{}", "text/css"},
      {"ondrik://localhost/brand/favicon.png", kPng, "image/png"},
      {"ondrik://localhost/BRAND/FAVICON.PNG", page, "text/html"},
      {"ondrik://localhost/assets/missing.js", page, "text/javascript"},
      {"ondrik://localhost/docs", "<p>docs</p>", "text/html"},
      {"ondrik://localhost/guide", "<p>guide</p>", "text/html"},
      {"ondrik://localhost/data.weird", "plain words", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse r = resolve_asset_path(assets, c.url, "ondrik://localhost");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "ondrik://localhost");
    // A header that is absent reads as an empty string; ServeAsset relies on this when it checks
    // the content type.
    EXPECT_EQ(r.Header("Content-Security-Policy"), "");
    // The count makes sure that nothing besides the content type and the allowed origin is sent.
    EXPECT_EQ(r.headers.size(), 2u);
  }
}

TEST(AssetProtocol, PageBytesAreMadeValidUtf8) {
  MapAssets assets;
  // The byte before the parenthesis starts a two-byte sequence that is never completed. It alone
  // becomes one replacement character, and the parenthesis survives.
  assets.files["/index.html"] = "<p>\xC3(</p>";
  AssetResponse r = resolve_asset_path(assets, "ondrik://localhost/", "ondrik://localhost");
  EXPECT_EQ(r.body, "<p>\xEF\xBF\xBD(</p>");
}

// With no index page to fall back on, the answer is a plain-text 500. It names the decoded path
// without its query, here "x/y", and still carries the allowed origin.
TEST(AssetProtocol, MissingPageAnswers500) {
  MapAssets assets;
  AssetResponse r = resolve_asset_path(assets, "ondrik://localhost/x/y?q", "ondrik://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "ondrik://localhost");
  EXPECT_EQ(r.body, "asset not found: x/y");
}

// The extension is compared without regard to case and decides when it is known. Otherwise the
// bytes are sniffed, so "a.data" with PNG bytes is image/png, and when neither matches the result
// is text/html, as for "a.unknown".
TEST(AssetMediaType, ExtensionThenMagicThenFallback) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"a.CSS", "", "text/css"},
      {"a.styl", "", "text/css"},
      {"a.mjs", kPng, "text/javascript"},  // the extension decides before the bytes
      {"a.jsonld", "", "application/ld+json"},
      {"a.svg", "", "image/svg+xml"},
      {"a.txt", "", "text/plain"},
      {"a.bin", "xyz", "application/octet-stream"},
      {"a.ico", std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {"a.mp4", "", "video/mp4"},
      {"a.rtf", "{\\rtf1", "application/rtf"},
      {"a.data", kPng, "image/png"},
      {"noext", "GIF89a....", "image/gif"},
      {"a.woff2", "wOF2....", "font/woff2"},
      {"a.webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"a.unknown", "hello", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AssetMediaType(c.path, c.bytes), c.type);
  }
}

TEST(MimeSniff, KnownMagicsAndShortInput) {
  EXPECT_EQ(SniffMediaType(kPng), "image/png");
  EXPECT_EQ(SniffMediaType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(SniffMediaType("%PDF-1.7"), "application/pdf");
  // The literal is split because "f" is a hex digit and would otherwise be read as part of the
  // escape before it. The length of 12 keeps the leading zero bytes.
  EXPECT_EQ(SniffMediaType(std::string("\0\0\0\x18"
                                       "ftypmp42",
                                       12)),
            "video/mp4");
  EXPECT_EQ(SniffMediaType("\x89PN"), std::nullopt);  // truncated signature
  EXPECT_EQ(SniffMediaType(""), std::nullopt);
  // RIFF is a general container, so the prefix alone must not match; the tag after the size field
  // has to be known too.
  EXPECT_EQ(SniffMediaType(std::string("RIFF\0\0\0\0XXXX", 12)), std::nullopt);
}

}  // namespace
}  // namespace ondrik::webview
