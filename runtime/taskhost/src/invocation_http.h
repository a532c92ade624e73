// The HTTP client of http.v1 bindings: one libcurl request per call, the
// URL with its escaped query, and the bounded response buffer.
#ifndef TRELLAN_SRC_INVOCATION_HTTP_H_
#define TRELLAN_SRC_INVOCATION_HTTP_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "src/invocation_templates.h"

namespace urt {

// The most response-body bytes a request keeps; a longer body ends the
// transfer with a failure.
constexpr std::size_t kMaxHttpResponseBytes = 64u * 1024u * 1024u;

// The body received so far; `overflow` once more than the bound arrived.
struct HttpResponseBuffer {
  std::string bytes;
  bool overflow = false;
};

// Performs one request. A transport failure leaves the response's error
// text set (libcurl's text for the code, or "invalid http header: " + name
// for a header name or value holding CR, LF or NUL, found before
// connecting); never throws for one. Only http and https are spoken, also
// after redirects (at most 30). A set `cancelled` flag aborts the transfer.
HttpResponse PerformHttpRequest(const HttpRequestSpec& spec,
                                const std::shared_ptr<std::atomic<bool>>& cancelled = nullptr);

// The URL followed by "?" (or "&" when it holds one) and the escaped query
// pairs; unchanged for an empty query.
std::string BuildRequestUrl(const std::string& url,
                            const std::unordered_map<std::string, std::string>& query);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string UrlEscape(const std::string& text);

// The libcurl write callback: appends the bytes to the HttpResponseBuffer
// behind `buffer` and returns their count, or 0 (ending the transfer) once
// the body would exceed kMaxHttpResponseBytes.
std::size_t AppendResponseBytes(char* data, std::size_t size, std::size_t count, void* buffer);

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_HTTP_H_
