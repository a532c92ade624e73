#include "vexa/modules/knowledge/http/http_base_url.h"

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
    // Further digits are consumed but ignored once the value reaches 100000000, so it ends at
    // 999999999 at most and fits the int32_t result.
    if (value < 100000000) value = value * 10 + (text[i] - '0');
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace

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
  // Without a slash the length is npos, which makes the whole rest the authority.
  const std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  parsed.base_path = path;
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    parsed.host = authority;
  } else {
    parsed.host = authority.substr(0, colon);
    // An explicit colon replaces the scheme's default port even when no digits follow it.
    parsed.port = AtoiPort(authority.substr(colon + 1));
  }
  return parsed;
}

}  // namespace vexa::modules::knowledge
