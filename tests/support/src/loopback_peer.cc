/*
 * Runs an HTTP or HTTPS server on a thread of its own for as long as one object lives. The public
 * constructors end in Start, which binds a port, starts the listening thread and returns once the
 * server runs or the bind has failed. Handlers on the server's threads store a copy of the request
 * under mu_, then answer from the script or leave the answer to the test's routes. The same mutex
 * guards released_, which the destructor sets to wake waiting handlers before it stops the server
 * and joins the thread.
 */
#include "ondrik/test_support/loopback_peer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>
#include <zlib.h>

#include <chrono>

namespace ondrik::test_support {

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// A P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
struct SelfSignedCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSignedCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // A half-made pair needs no clean-up here: the destructor frees both, and both OpenSSL free
    // functions accept null.
    if (key == nullptr || cert == nullptr) return;
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past makes the certificate valid at the very first handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kLoopback), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs. Signing comes last
    // because the signature covers the fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSignedCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;
};

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return "";
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
  // complete; the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool IsAddressPseudoHeader(const std::string& name) {
  return name.rfind("LOCAL_", 0) == 0 || name.rfind("REMOTE_", 0) == 0;
}

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest received{
      req.method, req.path, req.target, req.body, req.get_header_value("Content-Type"), {}};
  // A header name can occur more than once; each occurrence becomes its own pair.
  for (const auto& header : req.headers) {
    if (!IsAddressPseudoHeader(header.first)) received.headers.emplace_back(header);
  }
  return received;
}

std::unique_ptr<httplib::Server> MakeServer(bool tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  // This pair is freed on return; the server's SSL context holds its own references to the
  // certificate and key.
  SelfSignedCert made;
  return std::make_unique<httplib::SSLServer>(made.cert, made.key);
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::vector<std::string> RecordedRequest::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) out.push_back(value);
  }
  return out;
}

std::string RecordedRequest::Query() const {
  const size_t mark = target.find('?');
  // For "/v1/items?limit=3" the mark is at index 9 and the result is "limit=3". Only the first "?"
  // splits; a later one stays in the query.
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// Only stores its arguments. Once it completes, the object counts as constructed, so the
// destructor still runs if the body of a delegating constructor throws.
LoopbackPeer::LoopbackPeer(ReplyScript script, std::unique_ptr<httplib::Server> server, bool tls)
    : script_(std::move(script)), tls_(tls), server_(std::move(server)) {}

LoopbackPeer::LoopbackPeer(ReplyScript script, bool tls)
    : LoopbackPeer(std::move(script), MakeServer(tls), tls) {
  ServeScript();
}

LoopbackPeer::LoopbackPeer(ReplyScript script, const PeerTlsFiles& tls)
    : LoopbackPeer(
          std::move(script),
          std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str()), true) {
  ServeScript();
}

LoopbackPeer::LoopbackPeer(const PeerRoutes& routes)
    : LoopbackPeer(nullptr, std::make_unique<httplib::Server>(), false) {
  // Every request is recorded before it reaches the test's handlers.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(Record(req));
    // Unhandled lets normal routing go on, so a request that matches no route is recorded too.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (routes) routes(*server_);
  Start();
}

void LoopbackPeer::ServeScript() {
  // Matches any path, but only for POST: a request by another method reaches neither the record
  // nor the script.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const RecordedRequest received = Record(req);
    {
      // The lock must end before Answer, which takes mu_ again for its waits. Recording first also
      // means that a client holding its response finds the request in Requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(received);
    }
    Answer(script_(received), res);
  });
  Start();
}

// The first matching mode decides, in the order silent, close, chunks, gzip, plain body: a reply
// with both chunks and gzip is streamed uncompressed. Delay, status and headers apply to every
// mode but silent.
void LoopbackPeer::Answer(const ScriptedReply& reply, httplib::Response& res) {
  if (reply.silent) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait gives up mu_ while blocked, so other requests are still recorded. It ends at
    // teardown or after 20 seconds.
    released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    return;
  }
  if (reply.delay_ms > 0 && !Sleep(reply.delay_ms)) return;
  res.status = reply.status;
  for (const auto& [key, value] : reply.headers) res.set_header(key, value);
  if (reply.close) {
    // Announces a body and fails to produce it: the library then drops the
    // connection after the headers.
    res.set_content_provider(64, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (!reply.chunks.empty()) {
    // The provider runs after this method has returned, when `reply` may be gone, so it shares
    // ownership of a copy of the chunks.
    auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
    const int pause = reply.chunk_delay_ms;
    res.set_chunked_content_provider("text/event-stream",
                                     [this, chunks, pause](size_t, httplib::DataSink& sink) {
                                       for (const std::string& chunk : *chunks) {
                                         // The pause precedes every chunk, the first included: two
                                         // chunks at 50 ms take at least 100 ms. Returning false
                                         // abandons the stream when the peer stops or the client
                                         // is gone.
                                         if (!Sleep(pause)) return false;
                                         if (!sink.write(chunk.data(), chunk.size())) return false;
                                         ++chunks_sent_;
                                       }
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  if (reply.gzip) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(reply.body), reply.content_type.c_str());
    return;
  }
  if (!reply.body.empty() || !reply.content_type.empty()) {
    res.set_content(reply.body, reply.content_type.c_str());
  }
}

void LoopbackPeer::Start() {
  // Binding on the constructor's thread makes port_ known before the object can be used. If it
  // fails, no thread is started, which the destructor's joinable() check allows for.
  port_ = server_->bind_to_any_port(kLoopback);
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the server runs; wait so teardown cannot hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackPeer::~LoopbackPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that a handler about to block cannot miss the wake-up. Without the
    // release, the join below could wait for a sleeping handler's full time.
    released_ = true;
  }
  released_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool LoopbackPeer::Sleep(int ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate absorbs spurious wake-ups and ends the wait at once if the stop came before the
  // call.
  released_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return released_; });
  return !released_;
}

std::string LoopbackPeer::Url(const std::string& path_and_query) const {
  return std::string(tls_ ? "https://" : "http://") + kLoopback + ":" + std::to_string(port_) +
         path_and_query;
}

std::vector<RecordedRequest> LoopbackPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, which the caller can read while handlers go on adding requests.
  return requests_;
}

size_t LoopbackPeer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int ClosedLoopbackPort() {
  // A running server closes its socket when stopped; one that never ran
  // would keep listening.
  LoopbackPeer probe([](const RecordedRequest&) { return ScriptedReply{}; });
  // The port is read before `probe` is destroyed, and the destructor has closed the listener by
  // the time the caller gets the number.
  return probe.port();
}

}  // namespace ondrik::test_support
