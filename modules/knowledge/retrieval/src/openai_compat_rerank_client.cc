/*
 * Sends a query and its documents to an HTTP reranking service and turns the JSON reply into hits
 * ordered by score. Rerank builds one body, PostRerankRequest opens one client for the call, and
 * PostRerankPaths walks the candidate paths, moving on after no response, 404 or 405 and stopping
 * at any other status. The reply comes back through an optional out-parameter that is filled only
 * when the returned outcome is ok. Parsing, sorting and cutting follow, and an error in parsing
 * discards the hits read so far.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "src/model_service_http.h"
#include "vexa/modules/knowledge/retrieval/http_model_clients.h"

namespace vexa::modules::knowledge {

namespace {

using json = nlohmann::json;
using RerankOutcome = KnowledgeStatusOr<RerankResult>;

constexpr char kDefaultModel[] = "rerank";
constexpr char kRequestSource[] = "vexa-knowledge-runtime";

RerankOutcome Fail(std::string message) {
  return RerankOutcome::Fail(ModelServiceUnavailable(std::move(message), true));
}

// A result's index as a 32-bit integer; a number outside that range reads as
// -1, which callers drop. Throws for a member that is not a number.
int32_t ReadIndex(const json& value) {
  if (!value.is_number()) throw std::invalid_argument("rerank index is not a number");
  // Tested before is_number_integer, which is true for unsigned values as well: a number above the
  // int64_t range would otherwise wrap to a negative one before the range check.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    return u <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(u) : -1;
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    return i >= INT32_MIN && i <= INT32_MAX ? static_cast<int32_t>(i) : -1;
  }
  // Fractions are cut towards zero, so 2.9 reads as 2. The range is tested on the double first
  // because casting an out-of-range double to an integer is undefined.
  const double d = std::trunc(value.get<double>());
  return d >= INT32_MIN && d <= INT32_MAX ? static_cast<int32_t>(d) : -1;
}

double ReadScore(const json& value) {
  if (!value.is_number()) throw std::invalid_argument("rerank score is not a number");
  return value.get<double>();
}

// The hits of a parsed reply; true when at least one was found. A result that
// names neither "index" nor "document_index" is skipped: reading it as 0
// would map every such hit onto the first candidate. Throws on members of the
// wrong type.
bool ParseRerankResults(const json& reply, std::vector<RerankHit>& hits) {
  const json* results = nullptr;
  if (reply.is_object()) {
    // "results" wins when both members are arrays; a "results" of another type falls through to
    // "data".
    for (const char* key : {"results", "data"}) {
      const auto it = reply.find(key);
      if (it != reply.end() && it->is_array()) {
        results = &*it;
        break;
      }
    }
  } else if (reply.is_array()) {
    // A bare array at the top level is taken as the result list itself.
    results = &reply;
  }
  if (results == nullptr) return false;
  for (const json& element : *results) {
    if (!element.is_object()) continue;
    RerankHit hit;
    auto index = element.find("index");
    // The second name is consulted only when "index" is absent. An "index" that is present but
    // null reaches ReadIndex, which throws and so fails the whole reply.
    if (index == element.end()) index = element.find("document_index");
    if (index == element.end()) continue;
    hit.index = ReadIndex(*index);
    // The first name present decides, even when its value then makes ReadScore throw. With none
    // present the hit keeps the default score of RerankHit.
    for (const char* key : {"relevance_score", "score", "relevanceScore"}) {
      const auto score = element.find(key);
      if (score != element.end()) {
        hit.score = ReadScore(*score);
        break;
      }
    }
    hits.push_back(hit);
  }
  // An empty result list therefore gives false just like a missing one, and Rerank reports both as
  // a bad response.
  return !hits.empty();
}

// Tries each candidate path through the one client object of this call.
RerankOutcome PostRerankPaths(httplib::ClientImpl& client, const std::vector<std::string>& paths,
                              const httplib::Headers& headers, const std::string& body,
                              std::optional<ModelServiceReply>& success) {
  // Overwritten by every path that is passed over, so after a fruitless walk the caller sees the
  // last path's failure.
  std::string last_error = "rerank HTTP failed";
  for (const std::string& path : paths) {
    std::optional<ModelServiceReply> reply;
    try {
      reply = PostModelServiceJson(client, path, headers, body);
    } catch (const std::exception&) {
      reply.reset();  // a library failure counts as no response on this path
    }
    if (!reply) {
      last_error = "rerank HTTP failed path=" + path;
      continue;
    }
    // An oversized reply ends the walk at once with its own error; the remaining paths are not
    // tried.
    if (reply->too_large) return RerankOutcome::Fail(ModelServiceReplyTooLarge("rerank"));
    const std::string status = std::to_string(reply->status);
    // These two statuses mean the route is not served here, so the next candidate may still work.
    if (reply->status == 404 || reply->status == 405) {
      last_error = "rerank HTTP " + status + " path=" + path;
      continue;
    }
    // Any other status outside 200 to 299 is final: a 401 on the first path is reported and the
    // second path is not asked.
    if (reply->status < 200 || reply->status > 299) {
      return Fail("rerank HTTP " + status + " path=" + path);
    }
    // The payload travels in the out-parameter; the Ok value is an empty placeholder that Rerank
    // does not read.
    success = std::move(reply);
    return RerankOutcome::Ok({});
  }
  return Fail(last_error);
}

// Owns the client while the paths are tried. Creating it may throw, which becomes a failure naming
// the first path, so the path list must not be empty.
RerankOutcome PostRerankRequest(const HttpBaseUrl& url, int32_t timeout_seconds,
                                const std::vector<std::string>& paths,
                                const httplib::Headers& headers, const std::string& body,
                                std::optional<ModelServiceReply>& success) {
  std::unique_ptr<httplib::ClientImpl> client;
  try {
    client = MakeModelServiceClient(url, timeout_seconds, ModelServiceTimeouts::kConnectRead);
  } catch (const std::exception&) {
    return Fail("rerank HTTP failed path=" + paths.front());
  }
  return PostRerankPaths(*client, paths, headers, body, success);
}

}  // namespace

OpenAiCompatRerankClient::OpenAiCompatRerankClient(OpenAiCompatRerankConfig config)
    : config_(std::move(config)) {}

OpenAiCompatRerankClient::~OpenAiCompatRerankClient() = default;

const char* OpenAiCompatRerankClient::BackendName() const { return "openai_compat"; }

KnowledgeStatusOr<RerankResult> OpenAiCompatRerankClient::Rerank(const RerankRequest& request) {
  if (config_.base_url.empty()) return Fail("rerank base_url empty");
  // The request's model comes first, then the configured one, then the built-in default.
  const std::string model = !request.model.empty()  ? request.model
                            : config_.model.empty() ? kDefaultModel
                                                    : config_.model;
  const HttpBaseUrl url = ParseHttpBaseUrl(config_.base_url, ModelServiceUrlRules::kRerank);

  json body = {{"model", model}, {"query", request.query}, {"documents", request.documents}};
  if (config_.send_texts) body["texts"] = request.documents;
  // With zero or less neither limit is sent, and the cut at the end is skipped too, so all hits
  // are returned.
  if (request.top_n > 0) {
    body["top_n"] = request.top_n;
    body["top_k"] = request.top_n;
  }
  httplib::Headers headers;
  // Both headers depend on the key; without one the request carries neither.
  if (!config_.api_key.empty()) {
    headers.emplace("Authorization", "Bearer " + config_.api_key);
    headers.emplace("Request-Source", kRequestSource);
  }

  std::optional<ModelServiceReply> reply;
  RerankOutcome sent = PostRerankRequest(url, ModelServiceTimeoutSeconds(config_.timeout_ms),
                                         RerankPathCandidates(url.base_path, config_.path), headers,
                                         DumpModelServiceBody(body), reply);
  // Past this point the reply is set, which is what makes dereferencing it below valid.
  if (!sent.ok()) return sent;

  RerankResult result;
  // Names the model that was asked for, not one the service may report.
  result.model = model;
  // Catches malformed JSON as well as the exceptions ReadIndex and ReadScore throw for members of
  // the wrong type.
  try {
    const json parsed = json::parse(reply->body);
    if (!ParseRerankResults(parsed, result.hits)) return Fail("rerank bad response");
  } catch (const std::exception&) {
    return Fail("rerank parse failed");
  }
  // Stable, so equal scores keep the service's order.
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const RerankHit& a, const RerankHit& b) { return a.score > b.score; });
  // The limit is applied here again, so it holds even if the service ignores it: with top_n 3 and
  // ten hits, the three best remain.
  if (request.top_n > 0 && static_cast<size_t>(request.top_n) < result.hits.size()) {
    result.hits.resize(static_cast<size_t>(request.top_n));
  }
  return RerankOutcome::Ok(std::move(result));
}

}  // namespace vexa::modules::knowledge
