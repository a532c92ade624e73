// A base URL split into what an HTTP client needs, and the rules by which the
// HTTP client runtime reads its server address.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_HTTP_BASE_URL_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_HTTP_BASE_URL_H_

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

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_HTTP_BASE_URL_H_
