// The socket settings every HTTP server and client of ours uses, applied to
// the HTTP library's server and client objects. Header-only and generic over
// the object's type, so this layer needs no HTTP library of its own; the
// options themselves are set by net.h.
#ifndef ONDRIK_PLATFORM_HTTP_SOCKETS_H_
#define ONDRIK_PLATFORM_HTTP_SOCKETS_H_

#include "ondrik/platform/net.h"

namespace ondrik::platform {

// For a server object: its listening socket gets SetHttpListenerOptions, which
// its accepted connections inherit (no hold-back of the reply's second write).
// This replaces the library's default options (which share the port).
template <class HttpServer>
void ApplyHttpServerSockets(HttpServer& server) {
  server.set_socket_options(
      [](auto socket_handle) { SetHttpListenerOptions(static_cast<int>(socket_handle)); });
}

// For a client object: every connection it opens sends its writes at once.
template <class HttpClient>
void ApplyHttpClientSockets(HttpClient& client) {
  client.set_socket_options(
      [](auto socket_handle) { SetTcpNoDelay(static_cast<int>(socket_handle)); });
}

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_HTTP_SOCKETS_H_
