// A recording HTTP peer for the knowledge runtime's tests: a cpp-httplib
// server on 127.0.0.1 and a free port that keeps every request it receives
// (headers included) and answers each POST with a fixed or scripted reply.
// Tests start one, point a client at Url(), and stop it by destroying it.
#ifndef VEXA_MODULES_KNOWLEDGE_TESTS_LOOPBACK_PEER_H_
#define VEXA_MODULES_KNOWLEDGE_TESTS_LOOPBACK_PEER_H_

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
}

namespace vexa::modules::knowledge::testing {

// A request a peer received.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with its query, as it stood in the request line
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (case-insensitive); empty if absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Fixed ways a peer answers every POST.
enum class PeerReply {
  kCreated201,
  kError500,
  kSilent,       // reads the request and never answers until the peer stops
  kJsonOkTrue,   // 200 {"ok":true}
  kJsonOkFalse,  // 200 {"ok":false,"message":"schema broken"}
};

// One scripted answer.
struct PeerAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;     // waits this long before answering
  bool silent = false;  // never answers until the peer stops
  bool close = false;   // sends the status line and headers, then drops the connection
  bool gzip = false;    // body gzip-compressed, with "Content-Encoding: gzip"
};

// Chooses the answer for each request; called on the server's threads, so
// it must be safe to call concurrently.
using PeerScript = std::function<PeerAnswer(const ReceivedRequest&)>;

// Certificate and key files (PEM) for a TLS peer.
struct PeerTlsFiles {
  std::string cert_file;
  std::string key_file;
};

class LoopbackPeer {
 public:
  // `tls`: HTTPS on a self-signed certificate for 127.0.0.1 (subject name
  // only) made when the peer starts.
  explicit LoopbackPeer(PeerReply reply, bool tls = false);
  explicit LoopbackPeer(PeerScript script);
  LoopbackPeer(PeerScript script, const PeerTlsFiles& tls);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path_and_query = "") const;
  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;

 private:
  void Start();

  PeerScript script_;
  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<ReceivedRequest> requests_;
};

// The answer a fixed reply stands for.
PeerAnswer AnswerFor(PeerReply reply);

// A port on 127.0.0.1 that was free a moment ago and has no listener.
int ClosedLoopbackPort();

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_TESTS_LOOPBACK_PEER_H_
