// A scripted chat-completions peer for the OpenAI-compatible engine's tests:
// a cpp-httplib server (plain or TLS on a self-signed certificate made here)
// on 127.0.0.1 and a free port, on its own thread. It records every request
// and answers from a script: a status and body, or server-sent-event chunks
// with a pause before each. Stopped by destroying it.
#ifndef VEXA_MODULES_LLM_TESTS_OPENAI_TEST_PEER_H_
#define VEXA_MODULES_LLM_TESTS_OPENAI_TEST_PEER_H_

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm::testing {

struct PeerRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The values of header `name` (case-insensitive), in order.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) out.push_back(value);
    }
    return out;
  }
  std::string Header(const std::string& name) const {
    const auto values = Values(name);
    return values.empty() ? "" : values.front();
  }
};

struct PeerAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;  // before answering
  // When not empty: a chunked "text/event-stream" body, one write per chunk.
  std::vector<std::string> chunks;
  int chunk_delay_ms = 0;  // before each chunk
};

using PeerScript = std::function<PeerAnswer(const PeerRequest&)>;

// The body of one streamed chunk event with `content` as its delta.
inline std::string DeltaEvent(const std::string& content) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content +
         "\"},\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n";
}

class OpenAiTestPeer {
 public:
  explicit OpenAiTestPeer(PeerScript script, bool tls = false)
      : script_(std::move(script)), tls_(tls) {
    if (tls_) {
      MakeSelfSigned();
      server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Post(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OpenAiTestPeer() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  OpenAiTestPeer(const OpenAiTestPeer&) = delete;
  OpenAiTestPeer& operator=(const OpenAiTestPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return std::string(tls_ ? "https://" : "http://") + "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<PeerRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t RequestCount() const { return Requests().size(); }
  // Chunks written so far by streamed answers.
  int ChunksSent() const { return chunks_sent_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    PeerRequest received{req.method, req.path, req.body, {}};
    for (const auto& header : req.headers) {
      // The server adds the connection's addresses as pseudo-headers.
      if (header.first.rfind("LOCAL_", 0) == 0 || header.first.rfind("REMOTE_", 0) == 0) continue;
      received.headers.emplace_back(header);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(received);
    }
    const PeerAnswer answer = script_(received);
    Sleep(answer.delay_ms);
    res.status = answer.status;
    if (answer.chunks.empty()) {
      res.set_content(answer.body, answer.content_type.c_str());
      return;
    }
    auto chunks = std::make_shared<std::vector<std::string>>(answer.chunks);
    const int pause = answer.chunk_delay_ms;
    res.set_chunked_content_provider("text/event-stream",
                                     [this, chunks, pause](size_t offset, httplib::DataSink& sink) {
                                       (void)offset;
                                       for (const std::string& chunk : *chunks) {
                                         if (!Sleep(pause)) return false;
                                         if (!sink.write(chunk.data(), chunk.size())) return false;
                                         ++chunks_sent_;
                                       }
                                       sink.done();
                                       return true;
                                     });
  }

  // False when the peer is stopping.
  bool Sleep(int ms) {
    for (int waited = 0; waited < ms; ++waited) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !stopping_;
  }

  void MakeSelfSigned() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
  }

  PeerScript script_;
  bool tls_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> chunks_sent_{0};
  mutable std::mutex mu_;
  std::vector<PeerRequest> requests_;
};

// The engine configuration the tests start from: `url`, 5 s time-outs and
// "gpt-x" mapped to the remote name "remote-x".
inline OpenAiCompatConfig PeerConfig(const std::string& url) {
  OpenAiCompatConfig config;
  config.base_url = url;
  config.timeout_ms = 5000;
  config.models = {{"gpt-x", "remote-x"}};
  return config;
}

inline ModelManifest RemoteManifest(const std::string& model_id = "gpt-x") {
  ModelManifest manifest;
  manifest.model_id = model_id;
  manifest.engine_kind = kEngineKindOpenAiCompat;
  manifest.engine_class = kEngineClassOpenAiCompat;
  return manifest;
}

// One user message "hi", temperature 0.5, top_p 1.0, 16 tokens.
inline LlmRequest HiRequest() {
  LlmRequest request;
  request.messages = {{"user", "hi", "", "", ""}};
  request.temperature = 0.5;
  request.top_p = 1.0;
  request.max_tokens = 16;
  return request;
}

// A port on 127.0.0.1 that had a listener a moment ago and has none now.
inline int ClosedLoopbackPort() {
  OpenAiTestPeer probe([](const PeerRequest&) { return PeerAnswer{}; });
  return probe.port();
}

}  // namespace vexa::modules::llm::testing

#endif  // VEXA_MODULES_LLM_TESTS_OPENAI_TEST_PEER_H_
