/*
 * Carries out the JSON exchanges of the model-service clients and words their errors. A caller
 * builds a client object, serialises its body and posts it; status and body are gathered through
 * callbacks so that the size limit holds while the reply is still arriving. The outcome is no
 * reply, a reply marked too large, or a reply with whatever status the service gave, and the
 * caller has to tell these apart before reading the body. Error texts that quote a reply or an
 * exception have the secret removed first. Nothing is kept between calls.
 */
#include "src/model_service_http.h"

#include "ondrik/platform/http_sockets.h"
#include "vexa/modules/knowledge/core/number_casts.h"

namespace vexa::modules::knowledge {

namespace {

constexpr size_t kBodyPartMaxBytes = 240;
constexpr size_t kMinRedactedSecretBytes = 8;
constexpr char kRedacted[] = "[redacted]";
constexpr char kJsonContentType[] = "application/json";

}  // namespace

int32_t ModelServiceTimeoutSeconds(int32_t timeout_ms) {
  if (timeout_ms < 1) return 60;
  // Widened to 64 bits because a value near the int32_t maximum would overflow when 999 is added.
  // 1000 ms gives 1 second and 1500 ms gives 2.
  return static_cast<int32_t>((int64_t{timeout_ms} + 999) / 1000);
}

std::unique_ptr<httplib::ClientImpl> MakeModelServiceClient(const HttpBaseUrl& url,
                                                            int32_t timeout_seconds,
                                                            ModelServiceTimeouts timeouts) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.use_tls) {
    // Verifies against OpenSSL's default paths (SSL_CERT_FILE honoured).
    client = std::make_unique<httplib::SSLClient>(url.host, url.port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  const time_t seconds = static_cast<time_t>(timeout_seconds);
  // The same limit applies to each stage separately, so a whole exchange can take longer than
  // `timeout_seconds`.
  client->set_connection_timeout(seconds, 0);
  client->set_read_timeout(seconds, 0);
  if (timeouts == ModelServiceTimeouts::kConnectReadWrite) client->set_write_timeout(seconds, 0);
  // The library would inflate gzip and br replies; these services get no
  // Accept-Encoding, so a compressed reply is read as the bytes it is.
  client->set_decompress(false);
  client->set_keep_alive(false);
  // A redirect comes back as its own 3xx status, which the embedding clients treat as a failure.
  client->set_follow_location(false);
  ondrik::platform::ApplyHttpClientSockets(*client);
  return client;
}

std::optional<ModelServiceReply> PostModelServiceJson(httplib::ClientImpl& client,
                                                      const std::string& path,
                                                      const httplib::Headers& headers,
                                                      const std::string& body) {
  httplib::Request request;
  request.method = "POST";
  request.path = path;
  request.headers = headers;
  // The header map allows repeated names, so a Content-Type passed in `headers` would be sent as
  // well as this one; callers leave it out.
  request.headers.emplace("Content-Type", kJsonContentType);
  request.body = body;
  ModelServiceReply reply;
  // Runs once the header has arrived, so the status is known even when the receiver below breaks
  // off the body.
  request.response_handler = [&reply](const httplib::Response& response) {
    reply.status = response.status;
    return true;
  };
  request.content_receiver = [&reply](const char* data, size_t length, uint64_t, uint64_t) {
    // Checked before appending, so the collected body never passes the limit. A body of exactly
    // 67108864 bytes is still accepted.
    if (reply.body.size() + length > kModelServiceMaxReplyBytes) {
      reply.too_large = true;
      return false;
    }
    reply.body.append(data, length);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client.send(request, response, error);
  // Must come before the test of `sent`: a receiver that returns false makes the send fail, and
  // the oversized reply would otherwise pass for no response.
  if (reply.too_large) {
    reply.body.clear();
    // clear() alone keeps the capacity, which may be tens of megabytes.
    reply.body.shrink_to_fit();
    return reply;
  }
  if (!sent) return std::nullopt;
  reply.status = response.status;
  return reply;
}

std::string DumpModelServiceBody(const nlohmann::json& body) {
  // The library's default handler throws on invalid UTF-8, so one bad byte in a text would
  // otherwise stop the request.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RedactSecret(std::string text, const std::string& secret) {
  // This also keeps an empty secret out of the loop, where find would match at each position and
  // the text would grow without end.
  if (secret.size() < kMinRedactedSecretBytes) return text;
  size_t at = text.find(secret);
  while (at != std::string::npos) {
    text.replace(at, secret.size(), kRedacted);
    // The search goes on behind the inserted text: a hit at 5 continues at 15, as the replacement
    // is 10 characters long.
    at = text.find(secret, at + sizeof(kRedacted) - 1);
  }
  return text;
}

std::string ModelServiceBodyPart(const std::string& body, const std::string& secret) {
  if (body.empty()) return "";
  // Redaction comes before the cut. The other way round, a secret lying across byte 240 would be
  // split and its first part no longer recognised.
  std::string part = RedactSecret(body, secret);
  if (part.size() > kBodyPartMaxBytes) part.resize(kBodyPartMaxBytes);
  return ": " + part;
}

// A 503 with body "busy" reads "embed http 503: busy" and may be retried; a 404 may not.
KnowledgeError EmbedStatusError(const ModelServiceReply& reply, const std::string& secret) {
  return KnowledgeError::Make(
      KnowledgeErrorCode::kUnavailable,
      "embed http " + std::to_string(reply.status) + ModelServiceBodyPart(reply.body, secret),
      reply.status >= 500);
}

KnowledgeError EmbedExceptionError(const std::exception& error, const std::string& secret) {
  return KnowledgeError::Make(KnowledgeErrorCode::kUnavailable,
                              "embed http exception: " + RedactSecret(error.what(), secret), true);
}

KnowledgeError ModelServiceUnavailable(std::string message, bool retryable) {
  return KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, std::move(message), retryable);
}

KnowledgeError ModelServiceReplyTooLarge(const std::string& what) {
  return KnowledgeError::Make(
      KnowledgeErrorCode::kUnavailable,
      what + " reply exceeds " + std::to_string(kModelServiceMaxReplyBytes) + " bytes", false);
}

KnowledgeError EmbedTextEmpty() {
  return KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, "embed text empty");
}

KnowledgeStatusOr<std::vector<EmbedResult>> EmbedOneAsBatch(IKrEmbeddingClient& client,
                                                            const EmbedRequest& request) {
  using Many = KnowledgeStatusOr<std::vector<EmbedResult>>;
  // Calls Embed and not EmbedBatch, so a client's own EmbedBatch can hand over a single request
  // without recursion.
  KnowledgeStatusOr<EmbedResult> one = client.Embed(request);
  if (!one.ok()) return Many::Fail(std::move(one.error));
  std::vector<EmbedResult> results;
  results.push_back(std::move(one.value));
  return Many::Ok(std::move(results));
}

std::vector<float> NumericEntries(const nlohmann::json& array) {
  std::vector<float> entries;
  if (!array.is_array()) return entries;
  entries.reserve(array.size());
  for (const nlohmann::json& entry : array) {
    // A skipped entry shortens the result: [0.5, null, 1] gives two floats. Callers therefore take
    // the dimension from the returned vector.
    if (entry.is_number()) entries.push_back(NarrowToFloat(entry.get<double>()));
  }
  return entries;
}

HttpBaseUrl GoogleGenAiBaseUrl(const std::string& base_url) {
  return ParseHttpBaseUrl(base_url.empty() ? std::string(kGoogleGenAiDefaultBaseUrl) : base_url,
                          ModelServiceUrlRules::kEmbedding);
}

std::vector<std::string> RerankPathCandidates(const std::string& base_path,
                                              const std::string& path) {
  // A configured path is the sole candidate: base "/v1" with "rank" gives "/v1/rank".
  if (!path.empty()) return {base_path + (path.front() == '/' ? path : "/" + path)};
  std::vector<std::string> candidates = {base_path + "/rerank", base_path + "/v1/rerank"};
  // For an empty base both extras are already listed and two candidates remain. For "/v1" the list
  // is "/v1/rerank", "/v1/v1/rerank" and then "/rerank", the one extra not yet seen.
  if (base_path.empty() || base_path == "/v1") {
    for (const char* extra : {"/v1/rerank", "/rerank"}) {
      bool seen = false;
      for (const std::string& c : candidates) seen = seen || c == extra;
      if (!seen) candidates.emplace_back(extra);
    }
  }
  return candidates;
}

}  // namespace vexa::modules::knowledge
