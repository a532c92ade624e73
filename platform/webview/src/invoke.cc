#include "ondrik/webview/invoke.h"

namespace ondrik::webview {

void Responder::resolve(nlohmann::json value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink->send(true, std::move(value));
}

void Responder::resolve_ordered(const nlohmann::ordered_json& value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink->send_text(true, to_json_text_ordered(value));
}

void ReplySink::send_text(bool ok, std::string payload_text) {
  send(ok, nlohmann::json::parse(payload_text));
}

void Responder::reject(std::string error) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink->send(false, nlohmann::json(std::move(error)));
}

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
  return text;
}

std::string missing_key_reason(std::string_view cmd, std::string_view key) {
  std::string text = "command ";
  text.append(cmd).append(" missing required key ").append(key);
  return text;
}

namespace {

const nlohmann::json* find_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// Converts with nlohmann's own conversion so that the wrong-type reason is
// the JSON reader's description.
template <class T>
Expected<T> convert(const Invoke& call, std::string_view key, const nlohmann::json& value) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return make_error(invalid_args_text(call.cmd, key, e.what()));
  }
}

}  // namespace

Expected<std::string> arg_string(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  if (value == nullptr) return make_error(invalid_args_text(call.cmd, key, missing_key_reason(call.cmd, key)));
  return convert<std::string>(call, key, *value);
}

Expected<std::optional<std::string>> arg_optional_string(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = convert<std::string>(call, key, *value);
  if (!text) return make_error(text.error());
  return std::optional<std::string>(std::move(text).value());
}

Expected<nlohmann::json> arg_object(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  if (value == nullptr) return make_error(invalid_args_text(call.cmd, key, missing_key_reason(call.cmd, key)));
  auto object = convert<nlohmann::json::object_t>(call, key, *value);
  if (!object) return make_error(object.error());
  return nlohmann::json(std::move(object).value());
}

Expected<nlohmann::json> arg_value(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = find_arg(call, key);
  if (value == nullptr) return make_error(invalid_args_text(call.cmd, key, missing_key_reason(call.cmd, key)));
  return *value;
}

std::string not_found_text(std::string_view cmd) {
  std::string text = "Command ";
  text.append(cmd).append(" not found");
  return text;
}

std::string not_allowed_text(std::string_view cmd) {
  std::string text = "Command ";
  text.append(cmd).append(" not allowed by ACL");
  return text;
}

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text_ordered(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string reply_envelope_text(bool ok, std::string_view payload_text) {
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  text.append(payload_text).push_back('}');
  return text;
}

}  // namespace ondrik::webview
