// A recording HTTP peer for tests: a cpp-httplib server on 127.0.0.1 and a
// free port, on its own thread, that keeps every request it receives
// (headers included) and answers each POST from a script: a status, headers
// and body, after a pause, gzip-compressed, as chunked server-sent events,
// never, or by dropping the connection. A test that needs its own routes
// gives them instead of a script; their requests are recorded as well.
// Started by the constructor, stopped by the destructor.
#ifndef ONDRIK_TEST_SUPPORT_LOOPBACK_PEER_H_
#define ONDRIK_TEST_SUPPORT_LOOPBACK_PEER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace ondrik::test_support {

// A request as the peer received it. The connection's addresses, which the
// server adds as pseudo-headers (REMOTE_ADDR, LOCAL_PORT, ...), are left out.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with its query, as it stood in the request line
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (case-insensitive); empty if absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Every value of the header `name` (case-insensitive), in order.
  std::vector<std::string> Values(const std::string& name) const;
  // The target after "?", empty when it has none.
  std::string Query() const;
};

// One scripted answer.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;     // waits this long before answering
  bool silent = false;  // never answers until the peer stops
  bool close = false;   // sends the status line and headers, then drops the connection
  bool gzip = false;    // body gzip-compressed, with "Content-Encoding: gzip"
  // When not empty: a chunked "text/event-stream" body, one write per chunk,
  // each after a pause of `chunk_delay_ms`.
  std::vector<std::string> chunks;
  int chunk_delay_ms = 0;
};

// Chooses the answer for each request; called on the server's threads, so
// it must be safe to call concurrently.
using ReplyScript = std::function<ScriptedReply(const RecordedRequest&)>;
// Adds a test's own handlers before the server starts listening.
using PeerRoutes = std::function<void(httplib::Server&)>;

// Certificate and key files (PEM) for a TLS peer.
struct PeerTlsFiles {
  std::string cert_file;
  std::string key_file;
};

class LoopbackPeer {
 public:
  // `tls`: HTTPS on a self-signed certificate for 127.0.0.1 (subject name
  // only) made when the peer starts.
  explicit LoopbackPeer(ReplyScript script, bool tls = false);
  LoopbackPeer(ReplyScript script, const PeerTlsFiles& tls);
  explicit LoopbackPeer(const PeerRoutes& routes);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path_and_query = "") const;
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Chunks written so far by streamed answers.
  int ChunksSent() const { return chunks_sent_; }
  // Waits up to `ms`, ending early when the peer stops; false once it stops.
  bool Sleep(int ms) const;

 private:
  LoopbackPeer(ReplyScript script, std::unique_ptr<httplib::Server> server, bool tls);
  void ServeScript();
  void Answer(const ScriptedReply& reply, httplib::Response& res);
  void Start();

  ReplyScript script_;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> chunks_sent_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 that had a listener a moment ago and has none now.
int ClosedLoopbackPort();

}  // namespace ondrik::test_support

#endif  // ONDRIK_TEST_SUPPORT_LOOPBACK_PEER_H_
