// Settings and request guards that every knowledge runtime HTTP server of
// this library applies (the sidecar server and the ingest-queue server).
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_KR_SERVER_SETUP_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_KR_SERVER_SETUP_H_

#include <cstddef>
#include <string>

#include <httplib.h>

namespace vexa::modules::knowledge {

inline constexpr std::size_t kKrMaxPayloadBytes = 100u * 1024u * 1024u;  // 100 MiB
inline constexpr std::size_t kKrKeepAliveMaxCount = 100;

// Worker threads a server starts with: max(8, N - 1) for N logical
// processors (8 when the platform reports none). Under load the pool grows
// to four times that; queued connections are not limited.
std::size_t KrServerBaseThreads();

// "127.0.0.1" (any 127.x.y.z), "localhost" or "::1" / "[::1]".
bool IsLoopbackHost(const std::string& host);

// Applies to a server before it binds `bind_host`:
// - a 100 MiB body limit and keep-alive connections of up to 100 requests;
// - the growing worker pool;
// - a listening socket that refuses a port already bound by another;
// - a failed handler answers 500 with an empty body (no exception text);
// - before a body is read: 403 for an Origin other than http://<Host> and,
//   when `bind_host` is a loopback address, for a Host other than
//   127.0.0.1, localhost or [::1]; 415 for a compressed body; 411 for a
//   chunked body or one without Content-Length. The connection is closed
//   after such an answer, since the unread body must not be taken for the
//   next request.
void ApplyKrServerSettings(httplib::Server& server, const std::string& bind_host);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_KR_SERVER_SETUP_H_
