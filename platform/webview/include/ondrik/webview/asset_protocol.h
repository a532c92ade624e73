// The application-page protocol: how a request of a page of the layer's own
// URI scheme is answered from an AssetProvider (the compiled-in UI files).
#ifndef ONDRIK_WEBVIEW_ASSET_PROTOCOL_H_
#define ONDRIK_WEBVIEW_ASSET_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrik::webview {

// Read access to files by absolute key ("/index.html"). Get() returns the
// decoded bytes, or nullopt when the key is absent or its data is unreadable.
// Implementations must allow calls from any thread.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in send order
  std::string body;

  // The value of a header, or the empty text.
  std::string Header(std::string_view name) const;
};

// The request path: the URL after its origin, without query and fragment,
// one trailing "/" removed, percent-decoded (invalid UTF-8 becomes U+FFFD),
// one leading "/" removed; the empty path becomes "index.html".
std::string AssetRequestPath(std::string_view url);

// The table key of a path: "/"-joined segments ("\" counts as a separator;
// empty and "." segments drop out, ".." stays), with a leading "/".
std::string AssetKey(std::string_view path);

// Media type from the requested path's extension, then the bytes' magic
// numbers, then a fixed fallback list.
std::string AssetMediaType(std::string_view path, std::string_view bytes);

// The answer to one request: the first of key, key + ".html",
// key + "/index.html" and "/index.html" that the provider holds, with
// "Access-Control-Allow-Origin: <origin>" and "Content-Type"; status 500 and
// "asset not found: PATH" when not even the page is there.
AssetResponse resolve_asset_path(const AssetProvider& assets, std::string_view url,
                                 std::string_view origin);

// The media type that the magic bytes at the start of data name, or nullopt.
std::optional<std::string> SniffMediaType(std::string_view data);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_ASSET_PROTOCOL_H_
