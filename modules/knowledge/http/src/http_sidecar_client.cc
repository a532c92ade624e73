// HttpSidecarClient: IKnowledgeRuntime over the knowledge runtime's
// JSON-over-HTTP protocol. Each call opens its own connection, posts one
// JSON object and reads the reply envelope {"ok":..., "value":...}.
//
// This build carries schema set-up, metrics and the ABI version; the other
// operations answer unimplemented until their request and reply codecs land.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ondrik/platform/http_sockets.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"

namespace vexa::modules::knowledge {

namespace {

using nlohmann::json;

constexpr char kDefaultSidecarUrl[] = "http://127.0.0.1:8095";
constexpr int32_t kDefaultTimeoutMs = 30000;
constexpr int32_t kAbiVersion = 1;

KnowledgeError MakeError(KnowledgeErrorCode code, std::string message, bool retryable = false) {
  return KnowledgeError::Make(code, std::move(message), retryable);
}

template <typename T>
KnowledgeStatusOr<T> NotYet() {
  return KnowledgeStatusOr<T>::Fail(
      MakeError(KnowledgeErrorCode::kUnimplemented, "sidecar client: operation not available"));
}

class HttpSidecarClient final : public IKnowledgeRuntime {
 public:
  explicit HttpSidecarClient(KnowledgeRuntimeConfig config)
      : config_(std::move(config)),
        base_url_(ParseSidecarBaseUrl(config_.sidecar_url.empty() ? kDefaultSidecarUrl
                                                                  : config_.sidecar_url)) {}

  int32_t AbiVersion() override { return kAbiVersion; }

  KnowledgeStatusOr<void> EnsureSchema() override {
    KnowledgeStatusOr<json> reply = PostJson("/v1/ensure_schema", json::object());
    if (!reply.ok()) return KnowledgeStatusOr<void>::Fail(std::move(reply.error));
    return {};
  }

  json Metrics() override {
    KnowledgeStatusOr<json> reply = PostJson("/v1/metrics", json::object());
    if (!reply.ok()) return json{{"error", reply.error.message}};
    auto value = reply.value.find("value");
    return value == reply.value.end() ? json::object() : *value;
  }

  KnowledgeStatusOr<KnowledgeBase> CreateBase(const CreateBaseRequest&) override {
    return NotYet<KnowledgeBase>();
  }
  KnowledgeStatusOr<KnowledgeBase> UpdateBase(const UpdateBaseRequest&) override {
    return NotYet<KnowledgeBase>();
  }
  KnowledgeStatusOr<void> DeleteBase(const DeleteBaseRequest&) override { return NotYet<void>(); }
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const ListBasesRequest&) override {
    return NotYet<std::vector<KnowledgeBase>>();
  }
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string&, const Principal&) override {
    return NotYet<KnowledgeBase>();
  }
  KnowledgeStatusOr<KnowledgeSource> RegisterSource(const RegisterSourceRequest&) override {
    return NotYet<KnowledgeSource>();
  }
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(const ListSourcesRequest&) override {
    return NotYet<std::vector<KnowledgeSource>>();
  }
  KnowledgeStatusOr<IngestJob> IngestFile(const IngestFileRequest&) override {
    return NotYet<IngestJob>();
  }
  KnowledgeStatusOr<IngestJob> GetJob(const std::string&, const Principal&) override {
    return NotYet<IngestJob>();
  }
  KnowledgeStatusOr<IngestJob> Reingest(const std::string&, const Principal&) override {
    return NotYet<IngestJob>();
  }
  KnowledgeStatusOr<std::vector<DocumentInfo>> ListDocuments(const ListDocumentsRequest&) override {
    return NotYet<std::vector<DocumentInfo>>();
  }
  KnowledgeStatusOr<std::vector<ChunkInfo>> ListChunks(const ListChunksRequest&) override {
    return NotYet<std::vector<ChunkInfo>>();
  }
  KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest&) override {
    return NotYet<RetrieveResponse>();
  }
  KnowledgeStatusOr<KnowledgeObject> GetObject(const GetObjectRequest&) override {
    return NotYet<KnowledgeObject>();
  }
  KnowledgeStatusOr<void> DeleteDocument(const std::string&, const Principal&) override {
    return NotYet<void>();
  }
  KnowledgeStatusOr<ExportPackResult> ExportPack(const ExportPackRequest&) override {
    return NotYet<ExportPackResult>();
  }
  KnowledgeStatusOr<ImportPackResult> ImportPack(const ImportPackRequest&) override {
    return NotYet<ImportPackResult>();
  }
  KnowledgeStatusOr<SyncStatus> GetSyncStatus(const std::string&, const Principal&) override {
    return NotYet<SyncStatus>();
  }

 private:
  int TimeoutSeconds() const {
    const int32_t ms =
        config_.sidecar_timeout_ms > 0 ? config_.sidecar_timeout_ms : kDefaultTimeoutMs;
    const int seconds = ms / 1000;
    return seconds < 1 ? 1 : seconds;
  }

  std::unique_ptr<httplib::ClientImpl> MakeClient() const {
    std::unique_ptr<httplib::ClientImpl> client;
    if (base_url_.use_tls) {
      client = std::make_unique<httplib::SSLClient>(base_url_.host, base_url_.port);
    } else {
      client = std::make_unique<httplib::ClientImpl>(base_url_.host, base_url_.port);
    }
    ondrik::platform::ApplyHttpClientSockets(*client);
    return client;
  }

  // One POST on a new connection; the reply body, or nothing when no reply
  // came (refused, unreachable, timed out, TLS or transport failure). The
  // status code is not looked at.
  std::optional<std::string> Post(const std::string& route, const std::string& text) const {
    try {
      std::unique_ptr<httplib::ClientImpl> client = MakeClient();
      const int seconds = TimeoutSeconds();
      client->set_connection_timeout(seconds, 0);
      client->set_read_timeout(seconds, 0);
      client->set_write_timeout(seconds, 0);
      httplib::Result response =
          client->Post(base_url_.base_path + route, text, "application/json");
      if (!response) return std::nullopt;
      return response->body;
    } catch (...) {
      return std::nullopt;
    }
  }

  // Posts `body` to base_path + `route`; the whole reply object on success.
  KnowledgeStatusOr<json> PostJson(const std::string& route, const json& body) const {
    using JsonResult = KnowledgeStatusOr<json>;
    std::string text;
    try {
      text = body.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
      return JsonResult::Fail(
          MakeError(KnowledgeErrorCode::kInvalidArgument, "request holds invalid utf-8"));
    }
    std::optional<std::string> reply_body = Post(route, text);
    if (!reply_body) {
      return JsonResult::Fail(
          MakeError(KnowledgeErrorCode::kUnavailable, "sidecar no response", true));
    }
    json reply = json::parse(*reply_body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
      return JsonResult::Fail(MakeError(KnowledgeErrorCode::kInternal, "sidecar bad json"));
    }
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
      auto message = reply.find("message");
      const bool has_message = message != reply.end() && message->is_string();
      return JsonResult::Fail(
          MakeError(KnowledgeErrorCode::kInternal,
                    has_message ? message->get<std::string>() : std::string("sidecar error")));
    }
    return JsonResult::Ok(std::move(reply));
  }

  const KnowledgeRuntimeConfig config_;
  const HttpBaseUrl base_url_;
};

}  // namespace

std::unique_ptr<IKnowledgeRuntime> CreateSidecarKnowledgeRuntime(
    const KnowledgeRuntimeConfig& config) {
  return std::make_unique<HttpSidecarClient>(config);
}

}  // namespace vexa::modules::knowledge
