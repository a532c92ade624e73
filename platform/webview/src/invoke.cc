/*
 * Carries a page call's arguments in and its single answer out, and words the errors on the way.
 * Handlers read arguments through the Arg functions, which return either a value or finished error
 * text, and answer through a Responder. The Responder passes the answer to its sink, and the JSON
 * helpers at the end produce the text that goes to the page.
 */
#include "ondrik/webview/invoke.h"

namespace ondrik::webview {

void Responder::Resolve(nlohmann::json value) {
  if (!sink_) return;
  // Moving the sink out before sending makes the first answer the only one: a later Resolve or
  // Reject finds no sink and does nothing. The sink is destroyed when this method ends.
  auto sink = std::move(sink_);
  sink->Send(true, std::move(value));
}

void Responder::ResolveOrdered(const nlohmann::ordered_json& value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  // Serialized here because a plain json value would sort the keys and lose their order.
  sink->SendText(true, ToJsonTextOrdered(value));
}

// Fallback for a sink that implements only Send. The text must be valid JSON, or parse throws, and
// the key order is lost on the way.
void ReplySink::SendText(bool ok, std::string payload_text) {
  Send(ok, nlohmann::json::parse(payload_text));
}

void Responder::Reject(std::string error) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink->Send(false, nlohmann::json(std::move(error)));
}

std::string InvalidArgsText(std::string_view cmd, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
  return text;
}

std::string MissingKeyReason(std::string_view cmd, std::string_view key) {
  std::string text = "command ";
  text.append(cmd).append(" missing required key ").append(key);
  return text;
}

namespace {

// The pointer leads into call.args and holds only as long as those are unchanged. Null means that
// the key is absent; a key whose value is JSON null yields a valid pointer.
const nlohmann::json* FindArg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// Converts with nlohmann's own conversion so that the wrong-type reason is
// the JSON reader's description.
template <class T>
Expected<T> Convert(const Invoke& call, std::string_view key, const nlohmann::json& value) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return MakeError(InvalidArgsText(call.cmd, key, e.what()));
  }
}

}  // namespace

// There is no coercion: a number or a null is reported as the wrong type.
Expected<std::string> ArgString(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = FindArg(call, key);
  if (value == nullptr)
    return MakeError(InvalidArgsText(call.cmd, key, MissingKeyReason(call.cmd, key)));
  return Convert<std::string>(call, key, *value);
}

Expected<std::optional<std::string>> ArgOptionalString(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = FindArg(call, key);
  // An absent key and an explicit null mean the same here, while any other type than string is
  // still an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = Convert<std::string>(call, key, *value);
  if (!text) return MakeError(text.ErrorText());
  return std::optional<std::string>(std::move(text).Value());
}

Expected<nlohmann::json> ArgObject(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = FindArg(call, key);
  if (value == nullptr)
    return MakeError(InvalidArgsText(call.cmd, key, MissingKeyReason(call.cmd, key)));
  // Converting to object_t is what enforces the type, since asking for a plain json value would
  // accept anything.
  auto object = Convert<nlohmann::json::object_t>(call, key, *value);
  if (!object) return MakeError(object.ErrorText());
  return nlohmann::json(std::move(object).Value());
}

Expected<nlohmann::json> ArgValue(const Invoke& call, std::string_view key) {
  const nlohmann::json* value = FindArg(call, key);
  if (value == nullptr)
    return MakeError(InvalidArgsText(call.cmd, key, MissingKeyReason(call.cmd, key)));
  // Accepts a value of any type, null included; only an absent key is an error.
  return *value;
}

// Cuts at the first dot only, so "a.b.c" gives "b.c", and a name without a dot stays whole. The
// result points into cmd and must not outlive it.
std::string_view NotFoundName(std::string_view cmd) {
  auto dot = cmd.find('.');
  return dot == std::string_view::npos ? cmd : cmd.substr(dot + 1);
}

std::string NotFoundText(std::string_view cmd) {
  std::string text = "Command ";
  text.append(cmd).append(" not found");
  return text;
}

std::string NotAllowedText(std::string_view cmd) {
  std::string text = "Command ";
  text.append(cmd).append(" not allowed by ACL");
  return text;
}

std::string ToJsonText(const nlohmann::json& value) {
  // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced with U+FFFD; the
  // default handler would throw instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ToJsonTextOrdered(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The payload is inserted unchecked, so it must be complete JSON: true with "3" gives
// {"ok":true,"value":3}. The member names are those the injected invoke reads.
std::string ReplyEnvelopeText(bool ok, std::string_view payload_text) {
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  text.append(payload_text).push_back('}');
  return text;
}

}  // namespace ondrik::webview
