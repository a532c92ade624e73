// HttpSidecarClient: IKnowledgeRuntime over the knowledge runtime's
// JSON-over-HTTP protocol. Each call opens its own connection, posts one
// JSON object and reads the reply envelope {"ok":..., "value":...}.
// Every operation but AbiVersion is one POST; server failures arrive as
// non-retryable internal errors carrying the server's message.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ondrik/platform/http_sockets.h"
#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/kr_http_protocol.h"
#include "vexa/modules/knowledge/http/record_codecs.h"
#include "vexa/modules/knowledge/http/remote_sidecar.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"

namespace vexa::modules::knowledge {

namespace {

using nlohmann::json;

constexpr char kDefaultSidecarUrl[] = "http://127.0.0.1:8095";
constexpr int32_t kDefaultTimeoutMs = 30000;
constexpr int32_t kAbiVersion = 1;

// Errors are non-retryable unless the caller says otherwise; in this client only a call without
// any reply does so.
KnowledgeError MakeError(KnowledgeErrorCode code, std::string message, bool retryable = false) {
  return KnowledgeError::Make(code, std::move(message), retryable);
}

// Bounds of the remote-source variant; the defaults are the plain client.
struct TransportLimits {
  std::string address;         // connect here instead of resolving the host
  size_t max_reply_bytes = 0;  // 0: no cap
  bool bounded_call = false;   // stop the whole call at its time-out
};

// The members are const and each call builds its own connection and buffers, so calls share no
// changing state. An operation fills a JSON body, and Call, CallList or CallVoid sends it through
// PostJson and turns the reply into the result. The keys and routes written here are the wire
// protocol: changing one breaks the exchange with the server.
class HttpSidecarClient final : public IKnowledgeRuntime {
 public:
  // The address is parsed from config_, not from the parameter, which has been moved from by then.
  // This relies on config_ being declared before base_url_.
  explicit HttpSidecarClient(KnowledgeRuntimeConfig config, TransportLimits limits = {})
      : config_(std::move(config)),
        base_url_(ParseSidecarBaseUrl(config_.sidecar_url.empty() ? kDefaultSidecarUrl
                                                                  : config_.sidecar_url)),
        limits_(std::move(limits)) {}

  // Answered locally, so it says nothing about whether a server is reachable.
  int32_t AbiVersion() override { return kAbiVersion; }

  // Sent without a principal, as is Metrics. A reply with "ok" true is enough; its "value" is not
  // looked at.
  KnowledgeStatusOr<void> EnsureSchema() override {
    KnowledgeStatusOr<json> reply = PostJson("/v1/ensure_schema", json::object());
    if (!reply.ok()) return KnowledgeStatusOr<void>::Fail(std::move(reply.error));
    return {};
  }

  // The return type has no room for an error, so a failure becomes an object with an "error" key.
  // A success reply without "value" gives an empty object here, where Call would report bad JSON.
  json Metrics() override {
    KnowledgeStatusOr<json> reply = PostJson("/v1/metrics", json::object());
    if (!reply.ok()) return json{{"error", reply.error.message}};
    auto value = reply.value.find("value");
    return value == reply.value.end() ? json::object() : *value;
  }

  KnowledgeStatusOr<KnowledgeBase> CreateBase(const CreateBaseRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["name"] = request.name;
    body["description"] = request.description;
    body["visibility"] = request.visibility;
    body["embedding_model_id"] = request.embedding_model_id;
    // The base's id travels as "id" when creating, but as "knowledge_base_id" in the operations on
    // an existing base.
    body["id"] = request.knowledge_base_id;
    return Call<KnowledgeBase>("/v1/bases", body, KnowledgeBaseFromJson);
  }
  // The embedding model is not part of an update, and the members below are sent even when they
  // are empty.
  KnowledgeStatusOr<KnowledgeBase> UpdateBase(const UpdateBaseRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    body["name"] = request.name;
    body["description"] = request.description;
    body["visibility"] = request.visibility;
    return Call<KnowledgeBase>("/v1/bases/update", body, KnowledgeBaseFromJson);
  }
  KnowledgeStatusOr<void> DeleteBase(const DeleteBaseRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    return CallVoid("/v1/bases/delete", body);
  }
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(
      const ListBasesRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["include_inactive"] = request.include_inactive;
    return CallList<KnowledgeBase>("/v1/bases/list", body, KnowledgeBaseFromJson);
  }
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& id,
                                           const Principal& principal) override {
    json body = WithPrincipal(principal);
    body["knowledge_base_id"] = id;
    return Call<KnowledgeBase>("/v1/bases/get", body, KnowledgeBaseFromJson);
  }
  KnowledgeStatusOr<KnowledgeSource> RegisterSource(const RegisterSourceRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    body["name"] = request.name;
    body["type"] = request.type;
    body["mode"] = request.mode;
    body["connector_json"] = request.connector_json;
    // As with CreateBase, the id of the new record goes under "id", since "knowledge_base_id"
    // already names the base it belongs to.
    body["id"] = request.source_id;
    return Call<KnowledgeSource>("/v1/sources", body, KnowledgeSourceFromJson);
  }
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(
      const ListSourcesRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    body["include_inactive"] = request.include_inactive;
    return CallList<KnowledgeSource>("/v1/sources/list", body, KnowledgeSourceFromJson);
  }
  // The path is sent as text and no file is opened here, so it names a file on the server's host.
  // Content can travel in the body instead; content_override must be valid UTF-8, or PostJson
  // refuses the request before sending it.
  KnowledgeStatusOr<IngestJob> IngestFile(const IngestFileRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    body["path"] = request.path;
    body["title"] = request.title;
    body["mime"] = request.mime;
    body["source_name"] = request.source_name;
    body["content_override"] = request.content_override;
    body["content_base64"] = request.content_base64;
    return Call<IngestJob>("/v1/ingest", body, IngestJobFromJson);
  }
  KnowledgeStatusOr<IngestJob> GetJob(const std::string& id, const Principal& principal) override {
    json body = WithPrincipal(principal);
    body["job_id"] = id;
    return Call<IngestJob>("/v1/jobs/get", body, IngestJobFromJson);
  }
  KnowledgeStatusOr<IngestJob> Reingest(const std::string& id,
                                        const Principal& principal) override {
    json body = WithPrincipal(principal);
    body["document_id"] = id;
    return Call<IngestJob>("/v1/reingest", body, IngestJobFromJson);
  }
  KnowledgeStatusOr<std::vector<DocumentInfo>> ListDocuments(
      const ListDocumentsRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    return CallList<DocumentInfo>("/v1/documents/list", body, DocumentInfoFromJson);
  }
  KnowledgeStatusOr<std::vector<ChunkInfo>> ListChunks(const ListChunksRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["document_id"] = request.document_id;
    return CallList<ChunkInfo>("/v1/chunks/list", body, ChunkInfoFromJson);
  }
  // The limits and the score threshold are passed on as given; no range is checked or default
  // filled in on this side.
  KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["query"] = request.query;
    body["knowledge_base_ids"] = request.knowledge_base_ids;
    body["strategy"] = request.strategy;
    body["top_k"] = request.top_k;
    body["max_chars_per_hit"] = request.max_chars_per_hit;
    body["max_total_chars"] = request.max_total_chars;
    body["min_score"] = request.min_score;
    body["include_context"] = request.include_context;
    body["include_trace"] = request.include_trace;
    body["rerank_candidates"] = request.rerank_candidates;
    return Call<RetrieveResponse>("/v1/retrieve", body, RetrieveResponseFromJson);
  }
  KnowledgeStatusOr<KnowledgeObject> GetObject(const GetObjectRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["object_id"] = request.object_id;
    return Call<KnowledgeObject>("/v1/objects/get", body, KnowledgeObjectFromJson);
  }
  KnowledgeStatusOr<void> DeleteDocument(const std::string& id,
                                         const Principal& principal) override {
    json body = WithPrincipal(principal);
    body["document_id"] = id;
    return CallVoid("/v1/documents/delete", body);
  }
  // The output paths are sent as text and refer to the server's file system, as does pack_dir in
  // ImportPack. The result describes the pack; its files are not transferred.
  KnowledgeStatusOr<ExportPackResult> ExportPack(const ExportPackRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    body["output_dir"] = request.output_dir;
    body["output_zip"] = request.output_zip;
    body["revision"] = request.revision;
    body["pack_id"] = request.pack_id;
    return Call<ExportPackResult>("/v1/packs/export", body, ExportPackResultFromJson);
  }
  KnowledgeStatusOr<ImportPackResult> ImportPack(const ImportPackRequest& request) override {
    json body = WithPrincipal(request.principal);
    body["knowledge_base_id"] = request.knowledge_base_id;
    body["pack_dir"] = request.pack_dir;
    body["conflict_policy"] = request.conflict_policy;
    body["resume"] = request.resume;
    body["max_new_documents"] = request.max_new_documents;
    return Call<ImportPackResult>("/v1/packs/import", body, ImportPackResultFromJson);
  }
  KnowledgeStatusOr<SyncStatus> GetSyncStatus(const std::string& id,
                                              const Principal& principal) override {
    json body = WithPrincipal(principal);
    body["knowledge_base_id"] = id;
    return Call<SyncStatus>("/v1/sync/status", body, SyncStatusFromJson);
  }

 private:
  static json WithPrincipal(const Principal& principal) {
    json body = json::object();
    body["principal"] = PrincipalToJson(principal);
    return body;
  }

  static KnowledgeError BadJson() {
    return MakeError(KnowledgeErrorCode::kInternal, "sidecar bad json");
  }

  // Posts `body` and reads the reply's "value" with `read`. A success reply
  // of the wrong shape (no "value", a wrong member type) is "sidecar bad
  // json": no JSON error leaves the operation.
  template <typename T, typename Read>
  KnowledgeStatusOr<T> Call(const std::string& route, const json& body, Read read) const {
    // A failure from PostJson keeps its code and retryable flag; only the result type changes.
    KnowledgeStatusOr<json> reply = PostJson(route, body);
    if (!reply.ok()) return KnowledgeStatusOr<T>::Fail(std::move(reply.error));
    auto value = reply.value.find("value");
    if (value == reply.value.end()) return KnowledgeStatusOr<T>::Fail(BadJson());
    try {
      return KnowledgeStatusOr<T>::Ok(read(*value));
    } catch (const json::exception&) {
      return KnowledgeStatusOr<T>::Fail(BadJson());
    }
  }

  // A list result: an array's items, or an object's member values in key
  // order; null is the empty list.
  template <typename T, typename Read>
  KnowledgeStatusOr<std::vector<T>> CallList(const std::string& route, const json& body,
                                             Read read) const {
    // The lambda may hold `read` by reference because Call runs it before returning.
    return Call<std::vector<T>>(route, body, [&read](const json& value) {
      std::vector<T> items;
      if (value.is_null()) return items;
      if (!value.is_array() && !value.is_object()) {
        // Iterating a JSON scalar would visit the scalar itself as one item, so it is refused
        // first. Call catches this error and returns "sidecar bad json".
        throw json::type_error::create(302, "list value is not an array or object", &value);
      }
      // One unreadable item fails the whole list; no partial list is returned.
      for (const json& item : value) items.push_back(read(item));
      return items;
    });
  }

  KnowledgeStatusOr<void> CallVoid(const std::string& route, const json& body) const {
    KnowledgeStatusOr<json> reply = PostJson(route, body);
    if (!reply.ok()) return KnowledgeStatusOr<void>::Fail(std::move(reply.error));
    return {};
  }

  int32_t TimeoutMs() const {
    return config_.sidecar_timeout_ms > 0 ? config_.sidecar_timeout_ms : kDefaultTimeoutMs;
  }

  // Rounds down to whole seconds but never below 1: 2500 ms gives 2 and 400 ms gives 1. The
  // watchdog in PostBounded uses the exact milliseconds instead.
  int TimeoutSeconds() const {
    const int32_t ms = TimeoutMs();
    const int seconds = ms / 1000;
    return seconds < 1 ? 1 : seconds;
  }

  // Both kinds of client are handled through their common base, so the code that posts does not
  // depend on TLS. The socket settings are applied before a connection is opened.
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
  // came (refused, unreachable, timed out, TLS or transport failure, or an
  // overrun of the remote-source bounds). The status code is not looked at.
  std::optional<std::string> Post(const std::string& route, const std::string& text) const {
    try {
      std::unique_ptr<httplib::ClientImpl> client = MakeClient();
      const int seconds = TimeoutSeconds();
      // These limits cover single steps, connecting and each read or write, so a plain call can
      // last longer than the configured time-out in all.
      client->set_connection_timeout(seconds, 0);
      client->set_read_timeout(seconds, 0);
      client->set_write_timeout(seconds, 0);
      // One bound that is set is enough to take the other path; the plain path applies none of
      // them.
      if (limits_.max_reply_bytes == 0 && !limits_.bounded_call && limits_.address.empty()) {
        httplib::Result response =
            client->Post(base_url_.base_path + route, text, "application/json");
        if (!response) return std::nullopt;
        return std::move(response->body);
      }
      return PostBounded(*client, route, text);
    } catch (...) {
      // Exceptions from building the client or sending end here as well, so PostJson reports them
      // as a retryable missing reply.
      return std::nullopt;
    }
  }

  std::optional<std::string> PostBounded(httplib::ClientImpl& client, const std::string& route,
                                         const std::string& text) const {
    // Pins the name to the given address, so that connecting does not resolve it again and reach a
    // different one.
    if (!limits_.address.empty()) client.set_hostname_addr_map({{base_url_.host, limits_.address}});
    httplib::Request request;
    request.method = "POST";
    request.path = base_url_.base_path + route;
    request.headers.emplace("Content-Type", "application/json");
    request.body = text;
    std::string body;
    const size_t cap = limits_.max_reply_bytes;
    if (cap > 0) {
      // With a receiver set, the library hands the body over in pieces and does not fill
      // response.body. The size is tested before appending, so the buffer never exceeds the cap:
      // with 16 MiB, a body of 16777216 bytes passes and one more byte makes the send fail.
      request.content_receiver = [&body, cap](const char* data, size_t length, uint64_t, uint64_t) {
        if (body.size() + length > cap) return false;
        body.append(data, length);
        return true;
      };
    }
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread watchdog;
    if (limits_.bounded_call) {
      // The whole call, not each read, ends at the time-out: a peer that
      // trickles its reply would otherwise hold it for as long as it likes.
      const int64_t call_ms = TimeoutMs();
      watchdog = std::thread([&client, &mutex, &done_cv, &done, call_ms] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a call that finished before this thread began to wait, as well as
        // spurious wake-ups. The wait returns false only if the time ran out with the call still
        // under way.
        if (!done_cv.wait_for(lock, std::chrono::milliseconds(call_ms), [&done] { return done; })) {
          // Shuts the socket from this thread, so that a send blocked on it in the calling thread
          // returns.
          client.stop();
        }
      });
    }
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(request, response, error);
    if (watchdog.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that the change cannot fall between the watchdog's test and its
        // wait, where the notification would be lost and the join would last until the time-out.
        done = true;
      }
      done_cv.notify_one();
      // The watchdog holds references to the client and to locals of this function, so it must
      // have ended before they go away.
      watchdog.join();
    }
    if (!sent) return std::nullopt;
    // The body is in whichever place the receiver choice above put it. A failed send returns
    // nothing, even if part of a body had arrived.
    return cap > 0 ? std::move(body) : std::move(response.body);
  }

  // Posts `body` to base_path + `route`; the whole reply object on success.
  KnowledgeStatusOr<json> PostJson(const std::string& route, const json& body) const {
    using JsonResult = KnowledgeStatusOr<json>;
    std::string text;
    try {
      // Strict handling throws on invalid UTF-8, where DumpKrJson would substitute U+FFFD; a
      // request is thus refused and not sent with altered text.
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
    // Parsing without exceptions gives a discarded value for bad text. A 500 with an empty body
    // therefore ends as "sidecar bad json", while a 400 with an error object is read like any
    // other reply.
    json reply = json::parse(*reply_body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
      return JsonResult::Fail(MakeError(KnowledgeErrorCode::kInternal, "sidecar bad json"));
    }
    auto ok = reply.find("ok");
    // A missing "ok", one that is not a boolean and a false one all count as failure. The type is
    // tested before get, which would throw on another type.
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
      auto message = reply.find("message");
      const bool has_message = message != reply.end() && message->is_string();
      return JsonResult::Fail(
          MakeError(KnowledgeErrorCode::kInternal,
                    has_message ? message->get<std::string>() : std::string("sidecar error")));
    }
    // Returns the envelope and not just "value", because callers differ in what they do when that
    // key is absent.
    return JsonResult::Ok(std::move(reply));
  }

  const KnowledgeRuntimeConfig config_;
  const HttpBaseUrl base_url_;
  const TransportLimits limits_;
};

}  // namespace

std::unique_ptr<IKnowledgeRuntime> CreateSidecarKnowledgeRuntime(
    const KnowledgeRuntimeConfig& config) {
  // Default limits leave all bounds unset, which keeps Post on its plain path.
  return std::make_unique<HttpSidecarClient>(config);
}

std::unique_ptr<IKnowledgeRuntime> CreateBoundedSidecarKnowledgeRuntime(
    const KnowledgeRuntimeConfig& config, const std::string& address) {
  // All three bounds are set together, so calls go through PostBounded with the pinned address,
  // the size cap and the watchdog. The host name for the request still comes from the config's
  // URL.
  TransportLimits limits;
  limits.address = address;
  limits.max_reply_bytes = kRemoteReplyMaxBytes;
  limits.bounded_call = true;
  return std::make_unique<HttpSidecarClient>(config, std::move(limits));
}

}  // namespace vexa::modules::knowledge
