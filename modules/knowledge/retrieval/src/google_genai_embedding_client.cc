/*
 * Turns texts into embedding vectors through Google's generative-language HTTP API, one text or
 * one batch per exchange. Both operations reject empty texts and an empty key before anything is
 * sent, then StartCall fills a GoogleCall with the model and the parsed base URL, and the call
 * builds the path and posts the JSON. A single text that gets no response through a configured
 * proxy is sent once more without it. A batch whose answer is missing or unusable is handed to the
 * base class's EmbedBatch, while an exception or an oversized reply ends it with an error.
 */
#include <exception>
#include <optional>

#include "src/model_service_http.h"
#include "vexa/modules/knowledge/retrieval/http_model_clients.h"

namespace vexa::modules::knowledge {

namespace {

using json = nlohmann::json;
using EmbedOne = KnowledgeStatusOr<EmbedResult>;
using EmbedMany = KnowledgeStatusOr<std::vector<EmbedResult>>;

constexpr char kDefaultModel[] = "gemini-embedding-001";
// BareModel takes this off a model name and the batch items put it back. Path writes its own
// "/models/" segment, so a name that kept the prefix would double it there.
constexpr char kModelsPrefix[] = "models/";
constexpr char kNoProxyHint[] = " (try embedding_proxy_host / HTTPS_PROXY / proxy_host)";

// Marked retryable, unlike the invalid base URL in StartCall, which takes the default of false.
KnowledgeError KeyEmpty() { return ModelServiceUnavailable("google_genai api_key empty", true); }

// The chosen model without one leading "models/".
std::string BareModel(const std::string& requested, const std::string& configured) {
  std::string model = !requested.empty()   ? requested
                      : configured.empty() ? kDefaultModel
                                           : configured;
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // sizeof counts the closing NUL, hence the minus one: 7 characters go, and
  // "models/gemini-embedding-001" becomes "gemini-embedding-001".
  if (model.rfind(kModelsPrefix, 0) == 0) model.erase(0, sizeof(kModelsPrefix) - 1);
  return model;
}

// The text "hi" becomes {"parts":[{"text":"hi"}]}, the shape both the single body and the batch
// items carry under "content".
json Content(const std::string& text) { return {{"parts", json::array({json{{"text", text}}})}}; }

// "embedding"."values", else "embeddings"[0]."values"; null when neither is
// an array.
const json* SingleValues(const json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto embedding = reply.find("embedding");
  if (embedding != reply.end() && embedding->is_object()) {
    const auto values = embedding->find("values");
    // The pointer leads into `reply`, so the caller has to keep that object alive while it reads
    // the numbers. An "embedding" without a usable array does not end the search; the list form
    // below is still tried.
    if (values != embedding->end() && values->is_array()) return &*values;
  }
  const auto embeddings = reply.find("embeddings");
  // The emptiness test has to stand before front(), which is undefined on an empty array.
  if (embeddings != reply.end() && embeddings->is_array() && !embeddings->empty() &&
      embeddings->front().is_object()) {
    const auto values = embeddings->front().find("values");
    if (values != embeddings->front().end() && values->is_array()) return &*values;
  }
  return nullptr;
}

// An element's own "values", else its "embedding"."values"; null when
// neither is an array.
const json* BatchElementValues(const json& element) {
  if (!element.is_object()) return nullptr;
  const auto values = element.find("values");
  if (values != element.end() && values->is_array()) return &*values;
  const auto embedding = element.find("embedding");
  if (embedding == element.end() || !embedding->is_object()) return nullptr;
  const auto nested = embedding->find("values");
  return nested != embedding->end() && nested->is_array() ? &*nested : nullptr;
}

// Answers are matched to requests by position alone, so the list must have exactly `count`
// elements, each with at least one number. On false, `results` may hold the elements read so far
// and must not be used.
bool ReadBatchReply(const std::string& body, size_t count, const std::string& model,
                    std::vector<EmbedResult>& results) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return false;
  const auto embeddings = reply.find("embeddings");
  if (embeddings == reply.end() || !embeddings->is_array() || embeddings->size() != count) {
    return false;
  }
  results.clear();
  results.reserve(count);
  for (const json& element : *embeddings) {
    const json* values = BatchElementValues(element);
    if (values == nullptr) return false;
    EmbedResult result;
    result.model = model;
    result.vector = NumericEntries(*values);
    // NumericEntries skips what is not a number, so an array holding nothing but nulls or strings
    // ends up empty and fails the whole batch.
    if (result.vector.empty()) return false;
    result.dims = static_cast<int32_t>(result.vector.size());
    results.push_back(std::move(result));
  }
  return true;
}

}  // namespace

GoogleGenAiEmbeddingClient::GoogleGenAiEmbeddingClient(GoogleGenAiEmbeddingConfig config)
    : config_(std::move(config)) {}

GoogleGenAiEmbeddingClient::~GoogleGenAiEmbeddingClient() = default;

const char* GoogleGenAiEmbeddingClient::BackendName() const { return "google_genai"; }

namespace {

// The state of one Embed or EmbedBatch call. It refers to the client's config without copying it,
// so it must not outlive the client, and StartCall has to fill `url` and `model` before Path or
// Post is used.
struct GoogleCall {
  const GoogleGenAiEmbeddingConfig& config;
  HttpBaseUrl url;
  std::string model;

  // A host without a positive port counts as no proxy, which also rules out the second attempt in
  // Embed.
  bool ProxyConfigured() const { return !config.proxy_host.empty() && config.proxy_port > 0; }

  // With base path "/v1beta", model "m" and method "embedContent" the target is
  // "/v1beta/models/m:embedContent?key=" followed by the key.
  std::string Path(const char* method) const {
    // The key goes into the target as it is: the client object is told not
    // to percent-encode it.
    return url.base_path + "/models/" + model + ":" + method + "?key=" + config.api_key;
  }

  void AddDimensionality(json& object) const {
    // Zero or a negative value leaves the field out of the request. In a batch it is set on each
    // item, not once beside the list.
    if (config.output_dimensionality > 0) {
      object["outputDimensionality"] = config.output_dimensionality;
    }
  }

  // One exchange. Throws what the library throws.
  std::optional<ModelServiceReply> Post(const std::string& path, const json& body,
                                        bool use_proxy) const {
    // A new client for each exchange means that the proxy set for a first attempt cannot carry
    // over into the direct one that follows.
    std::unique_ptr<httplib::ClientImpl> client =
        MakeModelServiceClient(url, ModelServiceTimeoutSeconds(config.timeout_ms),
                               ModelServiceTimeouts::kConnectReadWrite);
    client->set_url_encode(false);
    if (use_proxy && ProxyConfigured()) client->set_proxy(config.proxy_host, config.proxy_port);
    httplib::Headers headers = {{"x-goog-api-key", config.api_key}};
    return PostModelServiceJson(*client, path, headers, DumpModelServiceBody(body));
  }

  // The single-text exchange; an exception counts as no response.
  std::optional<ModelServiceReply> PostGoogleEmbedRequest(const std::string& path, const json& body,
                                                          bool use_proxy) const {
    // Treating a throw like a missing response lets Embed go on to its direct attempt in both
    // cases.
    try {
      return Post(path, body, use_proxy);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// Checks the key and the base URL and fills the call; an error otherwise.
std::optional<KnowledgeError> StartCall(const GoogleGenAiEmbeddingConfig& config,
                                        const std::string& requested_model, GoogleCall& call) {
  // The key is not tested here; both operations do that before they call. An empty host is the
  // sign that the base URL could not be read.
  call.model = BareModel(requested_model, config.model);
  call.url = GoogleGenAiBaseUrl(config.base_url);
  if (call.url.host.empty()) return ModelServiceUnavailable("google_genai base_url invalid");
  return std::nullopt;
}

}  // namespace

KnowledgeStatusOr<EmbedResult> GoogleGenAiEmbeddingClient::Embed(const EmbedRequest& request) {
  if (request.text.empty()) return EmbedOne::Fail(EmbedTextEmpty());
  if (config_.api_key.empty()) return EmbedOne::Fail(KeyEmpty());
  GoogleCall call{config_, {}, {}};
  if (std::optional<KnowledgeError> bad = StartCall(config_, request.model, call)) {
    return EmbedOne::Fail(std::move(*bad));
  }
  json body = {{"content", Content(request.text)}};
  call.AddDimensionality(body);
  const std::string path = call.Path("embedContent");

  const bool use_proxy = call.ProxyConfigured();
  std::optional<ModelServiceReply> reply = call.PostGoogleEmbedRequest(path, body, use_proxy);
  // Only a missing response leads here. A reply with an error status, or one that is too large, is
  // final even when it came through the proxy.
  if (!reply && use_proxy) reply = call.PostGoogleEmbedRequest(path, body, false);
  if (!reply) {
    const std::string hint =
        config_.proxy_host.empty() ? std::string(kNoProxyHint) : " via proxy " + config_.proxy_host;
    return EmbedOne::Fail(
        ModelServiceUnavailable("embed http no response host=" + call.url.host + hint, true));
  }
  // Tested before the status, because an oversized reply can carry status 200 with its body
  // already dropped.
  if (reply->too_large) return EmbedOne::Fail(ModelServiceReplyTooLarge("embed"));
  // Redirects are not followed, so a 302 ends here as an error too.
  if (reply->status < 200 || reply->status > 299) {
    return EmbedOne::Fail(EmbedStatusError(*reply, config_.api_key));
  }
  const json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded())
    return EmbedOne::Fail(ModelServiceUnavailable("embed response not json"));
  const json* values = SingleValues(parsed);
  if (values == nullptr)
    return EmbedOne::Fail(ModelServiceUnavailable("embed response missing values"));
  EmbedResult result;
  result.model = call.model;
  result.vector = NumericEntries(*values);
  if (result.vector.empty()) return EmbedOne::Fail(ModelServiceUnavailable("embed vector empty"));
  // The dimension is what actually arrived, which need not equal the configured
  // output_dimensionality.
  result.dims = static_cast<int32_t>(result.vector.size());
  return EmbedOne::Ok(std::move(result));
}

KnowledgeStatusOr<std::vector<EmbedResult>> GoogleGenAiEmbeddingClient::EmbedBatch(
    const std::vector<EmbedRequest>& requests) {
  if (requests.empty()) return EmbedMany::Ok({});
  // A batch of one goes through Embed and so gains its direct attempt when the proxy gives no
  // response.
  if (requests.size() == 1) return EmbedOneAsBatch(*this, requests.front());
  if (config_.api_key.empty()) return EmbedMany::Fail(KeyEmpty());
  for (const EmbedRequest& request : requests) {
    if (request.text.empty()) return EmbedMany::Fail(EmbedTextEmpty());
  }
  GoogleCall call{config_, {}, {}};
  // The first request's model serves the whole batch.
  if (std::optional<KnowledgeError> bad = StartCall(config_, requests.front().model, call)) {
    return EmbedMany::Fail(std::move(*bad));
  }
  json items = json::array();
  for (const EmbedRequest& request : requests) {
    // The batch format names the model in every item, with the "models/" prefix that the path
    // builder adds for itself.
    json item = {{"model", kModelsPrefix + call.model}, {"content", Content(request.text)}};
    call.AddDimensionality(item);
    items.push_back(std::move(item));
  }
  const json body = {{"requests", std::move(items)}};

  std::optional<ModelServiceReply> reply;
  try {
    // Post is used directly, so an exception reaches the handler below and ends the batch with its
    // redacted text. Passing true is harmless without a proxy, since Post checks ProxyConfigured
    // itself.
    reply = call.Post(call.Path("batchEmbedContents"), body, true);
  } catch (const std::exception& e) {
    return EmbedMany::Fail(EmbedExceptionError(e, config_.api_key));
  }
  // An oversized reply fails the batch outright. A missing reply, a status outside 200 to 299 or
  // an unreadable body falls through to the one-by-one path.
  if (reply && reply->too_large) return EmbedMany::Fail(ModelServiceReplyTooLarge("embed"));
  std::vector<EmbedResult> results;
  if (reply && reply->status >= 200 && reply->status <= 299 &&
      ReadBatchReply(reply->body, requests.size(), call.model, results)) {
    return EmbedMany::Ok(std::move(results));
  }
  // No usable answer to the batch: each text alone, with its own retry.
  return IKrEmbeddingClient::EmbedBatch(requests);
}

}  // namespace vexa::modules::knowledge
