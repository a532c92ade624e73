/*
 * Fetches embeddings from a service that speaks the OpenAI embeddings format, sending one text or
 * a list of texts in a single POST. Both operations check texts and base URL first, choose the
 * model, and pass the JSON to Exchange, which turns exceptions and missing responses into an error
 * value. Batch vectors are placed by the "index" the service gives them, not by their order in the
 * reply. A batch that was answered but not usably goes to the base class's EmbedBatch; one that
 * got no response or too large a reply fails at once.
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

constexpr char kDefaultModel[] = "text-embedding-3-small";
// Appended to the base URL's own path, so any version segment has to be part of the configured
// URL: "/v1" becomes "/v1/embeddings".
constexpr char kEmbeddingsPath[] = "/embeddings";

// The request's model wins over the configured one, and the name is sent unchanged.
std::string ChooseModel(const std::string& requested, const std::string& configured) {
  if (!requested.empty()) return requested;
  return configured.empty() ? kDefaultModel : configured;
}

// The reply's "model" when it is a string, else the model asked for.
std::string ReplyModel(const json& reply, const std::string& chosen) {
  const auto it = reply.find("model");
  // The service may report another name than the one asked for, and the result then carries the
  // reported one.
  return it != reply.end() && it->is_string() ? it->get<std::string>() : chosen;
}

httplib::Headers RequestHeaders(const std::string& api_key) {
  httplib::Headers headers;
  // An empty key is allowed and simply sends no Authorization header, which suits services that
  // ask for none.
  if (!api_key.empty()) headers.emplace("Authorization", "Bearer " + api_key);
  return headers;
}

// The checks both operations make before anything is sent.
std::optional<KnowledgeError> CheckBaseUrl(const std::string& base_url, HttpBaseUrl& parsed) {
  // There is no default endpoint here, so an empty base URL is an error. `parsed` may be used only
  // when this function returns nullopt.
  if (base_url.empty()) return ModelServiceUnavailable("embedding base_url empty");
  parsed = ParseHttpBaseUrl(base_url, ModelServiceUrlRules::kEmbedding);
  if (parsed.host.empty()) return ModelServiceUnavailable("embedding base_url invalid");
  return std::nullopt;
}

// One exchange; nullopt with `error` set when it failed before any status.
std::optional<ModelServiceReply> Exchange(const HttpBaseUrl& url, int32_t timeout_ms,
                                          const std::string& api_key, const json& body,
                                          KnowledgeError& error) {
  // The block also covers building the client and serialising the body, since either may throw
  // before anything is sent.
  try {
    std::unique_ptr<httplib::ClientImpl> client = MakeModelServiceClient(
        url, ModelServiceTimeoutSeconds(timeout_ms), ModelServiceTimeouts::kConnectReadWrite);
    std::optional<ModelServiceReply> reply =
        PostModelServiceJson(*client, url.base_path + kEmbeddingsPath, RequestHeaders(api_key),
                             DumpModelServiceBody(body));
    // `error` is written only when nullopt is returned; for an answer with an error status it
    // stays untouched and the caller words the failure.
    if (!reply) error = ModelServiceUnavailable("embed http no response", true);
    return reply;
  } catch (const std::exception& e) {
    // The key is passed along so that it can be cut out of the exception's text.
    error = EmbedExceptionError(e, api_key);
    return std::nullopt;
  }
}

// Reads a batch reply into one vector per request; false when the reply
// does not fill every position, so the batch is redone text by text.
bool ReadBatchReply(const std::string& body, size_t count, const std::string& chosen,
                    std::vector<EmbedResult>& results) {
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return false;
  const auto data = reply.find("data");
  // An equal count is what makes the position check at the end work: an element that is skipped or
  // repeats an index must leave some other position empty.
  if (data == reply.end() || !data->is_array() || data->size() != count) return false;
  const std::string model = ReplyModel(reply, chosen);
  // All positions exist from the start, so elements may arrive in any order: indexes 1, 0 are
  // stored as 0, 1.
  results.assign(count, EmbedResult());
  std::vector<bool> filled(count, false);
  for (const json& element : *data) {
    if (!element.is_object()) return false;
    const auto embedding = element.find("embedding");
    if (embedding == element.end() || !embedding->is_array()) return false;
    std::vector<float> vector = NumericEntries(*embedding);
    // A malformed element rejects the reply at once, whereas an unusable index only skips the
    // element and is caught by the final loop.
    if (vector.empty()) return false;
    // A missing "index" or one that is not an unsigned integer is out of range.
    const auto index = element.find("index");
    if (index == element.end() || !index->is_number_unsigned()) continue;
    const uint64_t position = index->get<uint64_t>();
    // Compared at 64 bits before the cast, so a huge index cannot be cut down to a valid position.
    if (position >= count) continue;
    EmbedResult& result = results[static_cast<size_t>(position)];
    result.model = model;
    // Read before the move on the next line, after which the local vector's size can no longer be
    // relied on.
    result.dims = static_cast<int32_t>(vector.size());
    result.vector = std::move(vector);
    filled[static_cast<size_t>(position)] = true;
  }
  // Two texts answered with indexes 0 and 0 leave position 1 unfilled, so the reply is refused
  // rather than returned with an empty vector.
  for (bool f : filled) {
    if (!f) return false;
  }
  return true;
}

}  // namespace

OpenAiCompatEmbeddingClient::OpenAiCompatEmbeddingClient(OpenAiCompatEmbeddingConfig config)
    : config_(std::move(config)) {}

OpenAiCompatEmbeddingClient::~OpenAiCompatEmbeddingClient() = default;

const char* OpenAiCompatEmbeddingClient::BackendName() const { return "openai_compat"; }

KnowledgeStatusOr<EmbedResult> OpenAiCompatEmbeddingClient::Embed(const EmbedRequest& request) {
  if (request.text.empty()) return EmbedOne::Fail(EmbedTextEmpty());
  HttpBaseUrl url;
  if (std::optional<KnowledgeError> bad = CheckBaseUrl(config_.base_url, url)) {
    return EmbedOne::Fail(std::move(*bad));
  }
  const std::string chosen = ChooseModel(request.model, config_.model);
  const json body = {{"input", request.text}, {"model", chosen}};

  KnowledgeError error;
  std::optional<ModelServiceReply> reply =
      Exchange(url, config_.timeout_ms, config_.api_key, body, error);
  // Without a reply `error` has been filled by Exchange, so its message and retry mark pass
  // through unchanged.
  if (!reply) return EmbedOne::Fail(std::move(error));
  // The body of an oversized reply has been emptied, so this has to be settled before the status
  // or the JSON is looked at.
  if (reply->too_large) return EmbedOne::Fail(ModelServiceReplyTooLarge("embed"));
  if (reply->status < 200 || reply->status > 299) {
    return EmbedOne::Fail(EmbedStatusError(*reply, config_.api_key));
  }

  const json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded())
    return EmbedOne::Fail(ModelServiceUnavailable("embed response not json"));
  // Valid JSON that is no object, such as a bare list, gets the same error as an object without
  // "data".
  if (!parsed.is_object())
    return EmbedOne::Fail(ModelServiceUnavailable("embed response missing data[]"));
  const auto data = parsed.find("data");
  if (data == parsed.end() || !data->is_array() || data->empty()) {
    return EmbedOne::Fail(ModelServiceUnavailable("embed response missing data[]"));
  }
  // One text was sent, so the first element is taken as its answer and its "index" is not
  // consulted.
  const json& first = data->front();
  // For an element that is no object the iterator is a mere filler; the condition below tests
  // is_object() before it looks at the iterator.
  const auto embedding = first.is_object() ? first.find("embedding") : first.end();
  if (!first.is_object() || embedding == first.end() || !embedding->is_array()) {
    return EmbedOne::Fail(ModelServiceUnavailable("embed response missing embedding"));
  }
  EmbedResult result;
  result.model = ReplyModel(parsed, chosen);
  result.vector = NumericEntries(*embedding);
  // The array can be present and still yield nothing, since entries that are not numbers are
  // dropped.
  if (result.vector.empty()) return EmbedOne::Fail(ModelServiceUnavailable("embed vector empty"));
  result.dims = static_cast<int32_t>(result.vector.size());
  return EmbedOne::Ok(std::move(result));
}

KnowledgeStatusOr<std::vector<EmbedResult>> OpenAiCompatEmbeddingClient::EmbedBatch(
    const std::vector<EmbedRequest>& requests) {
  if (requests.empty()) return EmbedMany::Ok({});
  // A single request takes the Embed route, which reports exactly what was wrong with the reply.
  if (requests.size() == 1) return EmbedOneAsBatch(*this, requests.front());
  for (const EmbedRequest& request : requests) {
    // One empty text fails the whole batch before any request goes out.
    if (request.text.empty()) return EmbedMany::Fail(EmbedTextEmpty());
  }
  HttpBaseUrl url;
  if (std::optional<KnowledgeError> bad = CheckBaseUrl(config_.base_url, url)) {
    return EmbedMany::Fail(std::move(*bad));
  }
  // The body has room for one model, so the first request's choice applies to all texts of the
  // batch.
  const std::string chosen = ChooseModel(requests.front().model, config_.model);
  json inputs = json::array();
  // The order here gives each text its index, by which ReadBatchReply finds the matching request.
  for (const EmbedRequest& request : requests) inputs.push_back(request.text);
  const json body = {{"input", std::move(inputs)}, {"model", chosen}};

  KnowledgeError error;
  std::optional<ModelServiceReply> reply =
      Exchange(url, config_.timeout_ms, config_.api_key, body, error);
  // With no response at all the batch ends here and is not tried text by text.
  if (!reply) return EmbedMany::Fail(std::move(error));
  if (reply->too_large) return EmbedMany::Fail(ModelServiceReplyTooLarge("embed"));
  std::vector<EmbedResult> results;
  // An error status is not reported from this point. Like an incomplete reply, it leads to the
  // one-by-one path below.
  if (reply->status >= 200 && reply->status <= 299 &&
      ReadBatchReply(reply->body, requests.size(), chosen, results)) {
    return EmbedMany::Ok(std::move(results));
  }
  // The service could not answer the batch as one: each text alone.
  return IKrEmbeddingClient::EmbedBatch(requests);
}

}  // namespace vexa::modules::knowledge
