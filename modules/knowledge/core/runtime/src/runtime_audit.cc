// The audit trail: one JSON line per event appended to <data_dir>/audit.jsonl
// and, when configured, posted at once to an upload address.
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <httplib.h>

#include "ondrik/platform/http_sockets.h"

#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"

namespace vexa::modules::knowledge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kAuditFileName[] = "audit.jsonl";
constexpr int32_t kDefaultUploadTimeoutMs = 5000;
constexpr char kHttpsScheme[] = "https://";
constexpr char kHttpScheme[] = "http://";

// Appends from every runtime of the process go through one lock, so lines
// never interleave even when two runtimes share a data folder.
std::mutex& AuditAppendMutex() {
  static std::mutex mu;
  return mu;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An optional sign and the leading decimal digits, as atoi reads them; 0
// without digits. Saturates instead of overflowing.
int ParsePort(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < 1000000) value = value * 10 + (text[i] - '0');
  }
  return static_cast<int>(negative ? -value : value);
}

// The system's CA certificates, for explicit verification of the peer.
X509_STORE* SystemCaStore() {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr && X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// A client for one request, with certificate and host-name verification on
// for TLS. Null when the TLS trust store cannot be loaded.
std::unique_ptr<httplib::ClientImpl> MakeUploadClient(const AuditUploadTarget& target) {
  if (!target.use_tls) {
    auto client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
    ondrik::platform::ApplyHttpClientSockets(*client);
    return client;
  }
  X509_STORE* ca_store = SystemCaStore();
  if (ca_store == nullptr) return nullptr;
  auto client = std::make_unique<httplib::SSLClient>(target.host, target.port);
  client->enable_server_certificate_verification(true);
  client->set_ca_cert_store(ca_store);  // the client's TLS context takes ownership
  ondrik::platform::ApplyHttpClientSockets(*client);
  return client;
}

}  // namespace

std::optional<AuditUploadTarget> ParseAuditUploadUrl(const std::string& url) {
  AuditUploadTarget target;
  std::string rest;
  if (StartsWith(url, kHttpsScheme)) {
    target.use_tls = true;
    rest = url.substr(sizeof(kHttpsScheme) - 1);
  } else if (StartsWith(url, kHttpScheme)) {
    rest = url.substr(sizeof(kHttpScheme) - 1);
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    target.host = authority;
    target.port = target.use_tls ? 443 : 80;
  } else {
    target.host = authority.substr(0, colon);
    target.port = ParsePort(authority.substr(colon + 1));
  }
  return target;
}

int AuditUploadTimeoutSeconds(int32_t timeout_ms) {
  const int32_t ms = timeout_ms > 0 ? timeout_ms : kDefaultUploadTimeoutMs;
  const int seconds = ms / 1000;
  return seconds < 1 ? 1 : seconds;
}

std::string BuildAuditLine(const char* event, const Principal& principal, json detail,
                           int64_t ts_ms) {
  json line = json::object();
  line["ts_ms"] = ts_ms;
  line["event"] = event != nullptr ? event : "";
  line["tenant_id"] = principal.tenant_id;
  line["user_id"] = principal.user_id;
  line["detail"] = std::move(detail);
  // Replacing bad bytes keeps the event: dropping it would let a base name
  // with a stray byte erase the record of its own update or deletion.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

void KnowledgeRuntimeImpl::Audit(const char* event, const Principal& principal, json detail) {
  if (!audit_enabled_) return;
  try {
    const std::string line = BuildAuditLine(event, principal, std::move(detail), NowMs());
    {
      std::lock_guard<std::mutex> lock(AuditAppendMutex());
      const std::string path = (fs::path(config_.data_dir) / kAuditFileName).string();
      if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
        const std::string record = line + "\n";
        const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
        const bool closed = std::fclose(file) == 0;
        if (written && closed) Count(KrCounter::kAuditEvents);
      }
    }
    UploadAuditLine(line);
  } catch (...) {
    // The audit trail never fails the operation that emits it.
  }
}

void KnowledgeRuntimeImpl::UploadAuditLine(const std::string& line) {
  if (config_.audit_upload_url.empty()) return;
  try {
    const std::optional<AuditUploadTarget> target = ParseAuditUploadUrl(config_.audit_upload_url);
    if (!target) {
      Count(KrCounter::kAuditUploadFail);
      return;
    }
    std::unique_ptr<httplib::ClientImpl> client = MakeUploadClient(*target);
    if (client == nullptr) {
      Count(KrCounter::kAuditUploadFail);
      return;
    }
    const int seconds = AuditUploadTimeoutSeconds(config_.audit_upload_timeout_ms);
    client->set_connection_timeout(seconds, 0);
    client->set_read_timeout(seconds, 0);
    client->set_write_timeout(seconds, 0);
    const httplib::Result response = client->Post(target->path, line, "application/json");
    const bool ok = response && response->status >= 200 && response->status <= 299;
    Count(ok ? KrCounter::kAuditUploadOk : KrCounter::kAuditUploadFail);
  } catch (...) {
    Count(KrCounter::kAuditUploadFail);
  }
}

}  // namespace vexa::modules::knowledge
