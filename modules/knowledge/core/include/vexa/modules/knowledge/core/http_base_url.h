// A base URL split into what an HTTP client needs, and the rules by which the
// HTTP client runtime reads its server address.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_HTTP_BASE_URL_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_HTTP_BASE_URL_H_

#include <cstdint>
#include <string>

namespace vexa::modules::knowledge {

struct HttpBaseUrl {
  std::string host;  // handed to the HTTP library as it is
  int32_t port = 0;
  std::string base_path;  // put before every request path; never ends in "/"
  bool use_tls = false;
};

// Reads a knowledge runtime server address: "https://" (TLS, port 443) or
// "http://" (port 80), matched case-sensitively, else plain HTTP with the
// whole text as authority and path; the authority's first ":" starts the
// port (leading digits, 0 without any). Never fails: a malformed text gives
// a record with which every call fails.
HttpBaseUrl ParseSidecarBaseUrl(const std::string& url);

// The two ways the model-service clients read their base URL. Embedding:
// trailing "/" go from the whole text first, and a text without scheme is
// plain HTTP on port 80. Rerank: a text without scheme is HTTPS on port 443,
// and trailing "/" go from the path after the split.
enum class ModelServiceUrlRules { kEmbedding, kRerank };

// Reads a model service's base URL: "https://" or "http://" (case-sensitive),
// the host up to the first "/" or ":", a port read like strtol (leading
// blanks and a sign accepted; no digit or a value outside 32 bits keeps the
// scheme's port), the rest as the path prefix. Never fails: a text it cannot
// read gives an empty host. The port range is not checked.
HttpBaseUrl ParseHttpBaseUrl(const std::string& url, ModelServiceUrlRules rules);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_HTTP_BASE_URL_H_
