// One call from page script to the native side, as the web-view layer hands
// it to a command handler: the command name, its argument object, the window
// and web view it came from, and the responder that answers the page once.
#ifndef ONDRIK_WEBVIEW_INVOKE_H_
#define ONDRIK_WEBVIEW_INVOKE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ondrik/webview/authority.h"
#include "ondrik/webview/expected.h"

namespace ondrik::webview {

// Where an answer goes. The web-view layer's sink sends it to the calling
// page on the main thread; tests record it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // ok: payload is the success value. !ok: payload is the error text as a
  // JSON string, which rejects the page's promise with that text.
  virtual void Send(bool ok, nlohmann::json payload) = 0;
  // The same with the payload already written as JSON text (to_json_text or
  // to_json_text_ordered), so that object members keep the order they were
  // written in. The page's sink passes the text through unchanged; this
  // default parses it back for sinks that only take values, which sorts
  // object keys again.
  virtual void SendText(bool ok, std::string payload_text);
};

// Answers a call exactly once. Move-only; any thread may answer. Answers after
// the first are ignored.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

  void Resolve(nlohmann::json value);
  // For a record built as ordered_json: its members reach the page in the
  // order they were written (a plain json value has its keys sorted).
  void ResolveOrdered(const nlohmann::ordered_json& value);
  void Reject(std::string error);
  bool Answered() const { return sink_ == nullptr; }

 private:
  std::unique_ptr<ReplySink> sink_;
};

struct Invoke {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();  // always an object
  std::string window_label;
  std::string webview_label;
  Responder responder;
  // The scopes the grant attached to this call (empty when none did).
  Admission admission;
};

// Argument extraction by key, with the texts pages see on failure:
// "invalid args `KEY` for command `CMD`: REASON".
std::string InvalidArgsText(std::string_view cmd, std::string_view key, std::string_view reason);
// The reason for a missing key: "command CMD missing required key KEY".
std::string MissingKeyReason(std::string_view cmd, std::string_view key);

// A required string.
Expected<std::string> ArgString(const Invoke& call, std::string_view key);
// An optional string: a missing key or null gives nullopt.
Expected<std::optional<std::string>> ArgOptionalString(const Invoke& call, std::string_view key);
// A required JSON object.
Expected<nlohmann::json> ArgObject(const Invoke& call, std::string_view key);
// A required value of any JSON type (null included).
Expected<nlohmann::json> ArgValue(const Invoke& call, std::string_view key);

// "Command NAME not found" and "Command NAME not allowed by ACL".
// NotFoundName: the name the not-found text gives for a call: the
// operation within its service ("window.close" -> "close"), a bare
// application command as it is.
std::string NotFoundText(std::string_view cmd);
std::string NotAllowedText(std::string_view cmd);
std::string_view NotFoundName(std::string_view cmd);

// JSON text for the page: invalid UTF-8 becomes U+FFFD instead of throwing.
std::string ToJsonText(const nlohmann::json& value);
std::string ToJsonTextOrdered(const nlohmann::ordered_json& value);

// The text of the answer the page's promise settles with:
// {"ok":true,"value":PAYLOAD} or {"ok":false,"error":PAYLOAD}, where
// payload_text is JSON text and goes in unchanged.
std::string ReplyEnvelopeText(bool ok, std::string_view payload_text);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_INVOKE_H_
