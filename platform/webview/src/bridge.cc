/*
 * Sets up the private channel between page script and native code, and checks what comes back over
 * it. NewInvocationKey makes a secret, BridgeScript bakes it into the script injected at document
 * start, and that script sends it along with each call it posts. ParseBridgeMessage must be given
 * the same key, or the page's calls do not match. In the other direction, the event functions
 * build a line of script that hands a payload to the page's listeners through __deliver.
 */
#include "ondrik/webview/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "ondrik/webview/invoke.h"

namespace ondrik::webview {

// Turns 16 random bytes into 32 lowercase hex digits, high half first: the byte 0xA7 becomes "a7".
// Hex digits need no escaping inside the script.
std::string NewInvocationKey() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a key every page call would be refused or forgeable; neither is
    // a state to run in.
    std::fputs("[webview] the system random generator failed\n", stderr);
    std::abort();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

namespace {

// The injected script. It captures what it needs at document start, before
// page script runs, and never puts the key anywhere but the message it posts:
// the envelope is a literal passed straight to postMessage (no JSON.stringify,
// so no toJSON hook can see it).
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@CHANNEL@];
  if (!channel || window.__ONDRIK_SHELL__) return;
  var KEY = @KEY@;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var listeners = new Map();

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var sent = post({ key: KEY, cmd: cmd, args: args === undefined ? {} : args });
      sent.then(function (text) {
        var reply = parse(text);
        if (reply.ok) resolve(reply.value); else reject(reply.error);
      }, reject);
    });
  }

  function listen(event, handler) {
    return invoke('event.listen', { event: event }).then(function (id) {
      listeners.set(id, { event: event, handler: handler });
      return function unlisten() {
        listeners.delete(id);
        return invoke('event.unlisten', { event: event, eventId: id });
      };
    });
  }

  function deliver(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error('[webview] event handler failed', e);
      }
    });
  }

  Object.defineProperty(window, '__ONDRIK_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match everywhere and the loop
// would not end.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string BridgeScript(std::string_view key) {
  std::string script(kBridgeScript);
  // The placeholders stand unquoted in the script because ToJsonText supplies the quotes and any
  // escapes, which makes each value a complete string literal.
  ReplaceAll(script, "@CHANNEL@", ToJsonText(std::string(kBridgeChannel)));
  ReplaceAll(script, "@KEY@", ToJsonText(std::string(key)));
  return script;
}

namespace {

// The payload is pasted in as a script expression, so it must already be JSON text. Event "tick"
// with payload {"n":1} ends in __deliver("tick", {"n":1}); and the leading test turns the line
// into a no-op in a page that has no bridge.
std::string DeliveryScript(std::string_view event, std::string_view payload_text) {
  std::string script = "window.__ONDRIK_SHELL__ && window.__ONDRIK_SHELL__.__deliver(";
  script.append(ToJsonText(std::string(event))).append(", ").append(payload_text);
  script.append(");");
  return script;
}

}  // namespace

std::string EventDeliveryScript(std::string_view event, const nlohmann::json& payload) {
  return DeliveryScript(event, ToJsonText(payload));
}

// Keeps the object keys in the order they were inserted, where the plain json type sorts them by
// name.
std::string EventDeliveryScriptOrdered(std::string_view event,
                                       const nlohmann::ordered_json& payload) {
  return DeliveryScript(event, ToJsonTextOrdered(payload));
}

// The key is checked before anything else. Until it matches, the result goes back as constructed,
// with no command or arguments filled in, so the caller can tell a stranger's message from a badly
// formed call.
BridgeMessage ParseBridgeMessage(const nlohmann::json& message, std::string_view key) {
  BridgeMessage out;
  if (!message.is_object()) return out;
  auto sent_key = message.find("key");
  if (sent_key == message.end() || !sent_key->is_string()) return out;
  const std::string& sent = sent_key->get_ref<const std::string&>();
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // Its running time does not show how many bytes matched. An empty key is refused because two
  // empty strings would otherwise compare as equal.
  if (sent.size() != key.size() || key.empty() ||
      CRYPTO_memcmp(sent.data(), key.data(), key.size()) != 0) {
    return out;
  }
  auto cmd = message.find("cmd");
  auto args = message.find("args");
  // The args member must be an object, even for a command that takes none. The injected invoke
  // sends {} when the page leaves them out, but an explicit null ends up here as malformed.
  if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_object()) {
    out.kind = BridgeMessageKind::kMalformed;
    return out;
  }
  out.kind = BridgeMessageKind::kCall;
  out.cmd = cmd->get<std::string>();
  out.args = *args;
  return out;
}

}  // namespace ondrik::webview
