/*
 * Turns request bodies into JSON values and turns results or errors into response bodies. A body
 * is read twice: a SAX pass checks syntax and nesting, and a second parse builds the document once
 * that pass succeeds. Bad input comes back as a discarded value, not an exception, so the caller
 * has to test the result. A success is wrapped under "value", while an error is a flat object;
 * both are dumped the same way.
 */
#include "vexa/modules/knowledge/http/kr_http_protocol.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <string>
#include <utility>

namespace vexa::modules::knowledge {

namespace {

using nlohmann::json;

constexpr char kJsonContentType[] = "application/json";

// A SAX pass that only tracks nesting and stops the parse once it passes the
// limit, before the document model is built.
class DepthLimit {
 public:
  explicit DepthLimit(int max_depth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return Enter(); }
  bool key(std::string&) { return true; }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(); }
  bool end_array() { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Returning false ends the SAX parse. With a limit of 2, "[[1]]" passes, but the third bracket
  // of "[[[" raises the depth to 3 and stops it.
  bool Enter() { return ++depth_ <= max_depth_; }
  bool Leave() {
    --depth_;
    return true;
  }

  const int max_depth_;
  int depth_ = 0;
};

}  // namespace

json ParseKrRequestBody(const std::string& body) {
  DepthLimit limit(kKrMaxJsonDepth);
  // The true asks for strict parsing, so text after the first JSON value fails too; the false
  // refuses comments.
  if (!json::sax_parse(body, &limit, json::input_format_t::json, true, false)) {
    return json(json::value_t::discarded);
  }
  return json::parse(body, nullptr, false);
}

std::string DumpKrJson(const json& value) {
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Principal PrincipalFromJson(const json& value) {
  Principal principal;
  // value() throws when the principal is not an object or the key holds a non-string. Below, roles
  // that are not an array are ignored, but a non-string role inside an array throws.
  principal.tenant_id = value.value("tenant_id", std::string());
  principal.user_id = value.value("user_id", std::string());
  auto roles = value.find("roles");
  if (roles != value.end() && roles->is_array()) {
    for (const json& role : *roles) principal.roles.push_back(role.get<std::string>());
  }
  return principal;
}

json PrincipalToJson(const Principal& principal) {
  return json{{"tenant_id", principal.tenant_id},
              {"user_id", principal.user_id},
              {"roles", principal.roles}};
}

json KnowledgeErrorToJson(const KnowledgeError& error) {
  return json{{"ok", false},
              {"code", KnowledgeErrorCodeName(error.code)},
              {"message", error.message},
              {"retryable", error.retryable}};
}

namespace {

// Internal failures of this runtime whose text tells a caller something
// useful and nothing about the server.
bool IsPublicInternalMessage(const std::string& message) {
  return message == "search interrupted" || message == "ingest store write failed" ||
         message == "ingest interrupted" || message == "ingest failed";
}

}  // namespace

void WriteKrErrorResponse(httplib::Response& response, const KnowledgeError& error) {
  response.status = 400;
  if (error.code == KnowledgeErrorCode::kInternal && !IsPublicInternalMessage(error.message)) {
    // Store and file-system failures carry SQL text and the server's own
    // paths: the full text goes to the log only.
    spdlog::warn("KR request failed: {}", error.message);
    // Only the message is replaced in the copy; the code and the retryable flag still reach the
    // caller.
    KnowledgeError shown = error;
    shown.message = "internal error";
    response.set_content(DumpKrJson(KnowledgeErrorToJson(shown)), kJsonContentType);
    return;
  }
  response.set_content(DumpKrJson(KnowledgeErrorToJson(error)), kJsonContentType);
}

void WriteKrOkResponse(httplib::Response& response, json value) {
  json envelope = json::object();
  envelope["ok"] = true;
  envelope["value"] = std::move(value);
  response.set_content(DumpKrJson(envelope), kJsonContentType);
}

}  // namespace vexa::modules::knowledge
