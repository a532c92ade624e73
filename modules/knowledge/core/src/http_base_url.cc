/*
 * Splits a service's base URL into TLS flag, host, port and base path. There are two parsers,
 * which differ in their defaults and in how they treat a bad port. Neither reports an error, so
 * callers get a filled-in result even for odd input.
 */
#include "vexa/modules/knowledge/core/http_base_url.h"

#include <cstdint>
#include <cstdlib>

namespace vexa::modules::knowledge {

namespace {

// Leading optional sign and digits, as atoi reads them; saturates.
int32_t AtoiPort(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits after the value reaches 100000000 are dropped, so the result stays below 1000000000
    // and fits 32 bits: "12345678901" gives 123456789.
    if (value < 100000000) value = value * 10 + (text[i] - '0');
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// Reads a port as strtol would; false when no digit follows the optional
// blanks and sign, or when the value leaves the 32-bit range.
bool ReadStrtolPort(const std::string& text, int32_t& port) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first_digit = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping here keeps the 64-bit value from overflowing on long input. The extra 1 lets
    // -2147483648 through, whose magnitude is one above INT32_MAX; the range check after the sign
    // refuses the positive one.
    if (value > int64_t{INT32_MAX} + 1) return false;
  }
  if (i == first_digit) return false;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  port = static_cast<int32_t>(value);
  return true;
}

}  // namespace

HttpBaseUrl ParseHttpBaseUrl(const std::string& url, ModelServiceUrlRules rules) {
  const bool rerank = rules == ModelServiceUrlRules::kRerank;
  HttpBaseUrl parsed;
  // A URL without a scheme means TLS on 443 under the rerank rules and plain HTTP on 80 otherwise.
  parsed.use_tls = rerank;
  parsed.port = rerank ? 443 : 80;
  std::string rest = url;
  if (!rerank) {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
  }
  if (rest.rfind("https://", 0) == 0) {
    parsed.use_tls = true;
    parsed.port = 443;
    rest.erase(0, 8);
  } else if (rest.rfind("http://", 0) == 0) {
    parsed.use_tls = false;
    parsed.port = 80;
    rest.erase(0, 7);
  }
  // With the scheme removed, "models:8443/v1" gives host models, port 8443 and base path /v1.
  // Without a slash the whole rest is the authority and the base path stays empty.
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) parsed.base_path = rest.substr(slash);
  if (rerank) {
    while (!parsed.base_path.empty() && parsed.base_path.back() == '/') parsed.base_path.pop_back();
  }
  const size_t colon = authority.find(':');
  parsed.host = authority.substr(0, colon);
  // The result is ignored on purpose: the port is written only on success, so "host:" or
  // "host:abc" keeps the scheme's default.
  if (colon != std::string::npos) ReadStrtolPort(authority.substr(colon + 1), parsed.port);
  return parsed;
}

HttpBaseUrl ParseSidecarBaseUrl(const std::string& url) {
  HttpBaseUrl parsed;
  parsed.port = 80;
  std::string rest = url;
  if (url.size() > 7 && url.rfind("https://", 0) == 0) {
    parsed.use_tls = true;
    parsed.port = 443;
    rest = url.substr(8);
  } else if (url.size() >= 7 && url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  }
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  parsed.base_path = path;
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    parsed.host = authority;
  } else {
    parsed.host = authority.substr(0, colon);
    // Unlike the parser above, a port without digits replaces the default with 0.
    parsed.port = AtoiPort(authority.substr(colon + 1));
  }
  return parsed;
}

}  // namespace vexa::modules::knowledge
