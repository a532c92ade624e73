#include "loopback_peer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <strings.h>
#include <chrono>

namespace vexa::modules::knowledge::testing {

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// A P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
struct SelfSignedCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSignedCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kLoopback), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSignedCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return "";
  }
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

}  // namespace

std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

PeerAnswer AnswerFor(PeerReply reply) {
  PeerAnswer answer;
  switch (reply) {
    case PeerReply::kCreated201:
      answer.status = 201;
      answer.content_type.clear();
      break;
    case PeerReply::kError500:
      answer.status = 500;
      answer.content_type.clear();
      break;
    case PeerReply::kSilent:
      answer.silent = true;
      break;
    case PeerReply::kJsonOkTrue:
      answer.body = "{\"ok\":true}";
      break;
    case PeerReply::kJsonOkFalse:
      answer.body = "{\"ok\":false,\"message\":\"schema broken\"}";
      break;
  }
  return answer;
}

LoopbackPeer::LoopbackPeer(PeerReply reply, bool tls)
    : script_([reply](const ReceivedRequest&) { return AnswerFor(reply); }), tls_(tls) {
  if (tls_) {
    SelfSignedCert made;
    server_ = std::make_unique<httplib::SSLServer>(made.cert, made.key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  Start();
}

LoopbackPeer::LoopbackPeer(PeerScript script)
    : script_(std::move(script)), server_(std::make_unique<httplib::Server>()) {
  Start();
}

LoopbackPeer::LoopbackPeer(PeerScript script, const PeerTlsFiles& tls)
    : script_(std::move(script)),
      tls_(true),
      server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())) {
  Start();
}

void LoopbackPeer::Start() {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest received{
        req.method, req.path, req.target, req.body, req.get_header_value("Content-Type"), {}};
    for (const auto& header : req.headers) received.headers.emplace_back(header);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(received);
    }
    const PeerAnswer answer = script_(received);
    if (answer.silent) {
      std::unique_lock<std::mutex> lock(mu_);
      released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      return;
    }
    if (answer.delay_ms > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      released_cv_.wait_for(lock, std::chrono::milliseconds(answer.delay_ms),
                            [this] { return released_; });
    }
    res.status = answer.status;
    for (const auto& [key, value] : answer.headers) res.set_header(key, value);
    if (answer.close) {
      // Announces a body and fails to produce it: the library then drops
      // the connection after the headers.
      res.set_content_provider(64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (answer.gzip) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(answer.body), answer.content_type.c_str());
      return;
    }
    if (!answer.body.empty() || !answer.content_type.empty()) {
      res.set_content(answer.body, answer.content_type.c_str());
    }
  });
  port_ = server_->bind_to_any_port(kLoopback);
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the server runs; wait so teardown cannot hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackPeer::~LoopbackPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackPeer::Url(const std::string& path_and_query) const {
  return std::string(tls_ ? "https://" : "http://") + kLoopback + ":" + std::to_string(port_) +
         path_and_query;
}

std::vector<ReceivedRequest> LoopbackPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t LoopbackPeer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

int ClosedLoopbackPort() {
  // A running server closes its socket when stopped; one that never ran
  // would keep listening.
  LoopbackPeer probe(PeerReply::kJsonOkTrue);
  return probe.port();
}

}  // namespace vexa::modules::knowledge::testing
