// The transport the HTTP model-service clients share: time-outs, one JSON
// POST through a client object that lives for one call, and the texts of
// their failures. Internal to the library.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_MODEL_SERVICE_HTTP_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_MODEL_SERVICE_HTTP_H_

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/http_base_url.h"
#include "vexa/modules/knowledge/retrieval/model_clients.h"

namespace vexa::modules::knowledge {

// Whole seconds rounded up; 60 when `timeout_ms` is below 1.
int32_t ModelServiceTimeoutSeconds(int32_t timeout_ms);

// Which time-outs a client object gets: the embedding clients set all three,
// the rerank client leaves the write time-out at the library's default.
enum class ModelServiceTimeouts { kConnectReadWrite, kConnectRead };

// A plain or TLS client for `url`'s host and port with the time-outs set,
// certificate and host-name checks on, no redirects, no keep-alive and no
// decompression of replies. May throw what the library throws.
std::unique_ptr<httplib::ClientImpl> MakeModelServiceClient(const HttpBaseUrl& url,
                                                            int32_t timeout_seconds,
                                                            ModelServiceTimeouts timeouts);

// The most a model service's reply body may hold; a longer one is not read
// on, so that a faulty or hostile service cannot fill the worker's memory.
inline constexpr size_t kModelServiceMaxReplyBytes = size_t{64} << 20;

struct ModelServiceReply {
  int status = 0;
  std::string body;
  // The body passed kModelServiceMaxReplyBytes; `body` is then empty.
  bool too_large = false;
};

// One POST of `body` as "application/json"; nullopt when the library reports
// no response (connection, TLS, time-out, read or write failure). A reply
// body past kModelServiceMaxReplyBytes ends the exchange and comes back as
// a reply marked too_large. May throw.
std::optional<ModelServiceReply> PostModelServiceJson(httplib::ClientImpl& client,
                                                      const std::string& path,
                                                      const httplib::Headers& headers,
                                                      const std::string& body);

// Compact JSON with sorted keys; invalid UTF-8 becomes U+FFFD.
std::string DumpModelServiceBody(const nlohmann::json& body);

// `text` with every occurrence of `secret` replaced by "[redacted]" when the
// secret is 8 bytes or longer (a shorter one would hit ordinary words).
std::string RedactSecret(std::string text, const std::string& secret);

// ": " + the body (secret redacted, then cut to 240 bytes); empty for an
// empty body.
std::string ModelServiceBodyPart(const std::string& body, const std::string& secret);

// unavailable "embed http <status><body part>", retryable for 500 and up.
KnowledgeError EmbedStatusError(const ModelServiceReply& reply, const std::string& secret);

// unavailable "embed http exception: <text>" with the secret redacted, retryable.
KnowledgeError EmbedExceptionError(const std::exception& error, const std::string& secret);

// unavailable with `message`.
KnowledgeError ModelServiceUnavailable(std::string message, bool retryable = false);

// unavailable "<what> reply exceeds 67108864 bytes", not retryable.
KnowledgeError ModelServiceReplyTooLarge(const std::string& what);

// invalid_argument "embed text empty", not retryable.
KnowledgeError EmbedTextEmpty();

// A batch of exactly one request: `client`'s Embed, its failure unchanged,
// its success as a list of one.
KnowledgeStatusOr<std::vector<EmbedResult>> EmbedOneAsBatch(IKrEmbeddingClient& client,
                                                            const EmbedRequest& request);

// The numbers of a JSON array as 32-bit floats; other entries are skipped.
std::vector<float> NumericEntries(const nlohmann::json& array);

// The vendor's public generative-language endpoint, used when the Google
// client's base URL is empty.
inline constexpr char kGoogleGenAiDefaultBaseUrl[] =
    "https://generativelanguage.googleapis.com/v1beta";

// The Google client's base URL: `base_url`, else the default endpoint, read
// with the embedding rules.
HttpBaseUrl GoogleGenAiBaseUrl(const std::string& base_url);

// The rerank paths to try, in order, without repeats: base path + `path`
// when one is configured (a "/" put in front when missing), else
// base path + "/rerank", base path + "/v1/rerank", and for an empty base
// path or "/v1" also "/v1/rerank" and "/rerank".
std::vector<std::string> RerankPathCandidates(const std::string& base_path,
                                              const std::string& path);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_MODEL_SERVICE_HTTP_H_
