// The page side of the command bridge: the script injected into the top
// frame of every page, the per-process invocation key it keeps in its
// closure, and the parsing of the messages it sends.
#ifndef ONDRIK_WEBVIEW_BRIDGE_H_
#define ONDRIK_WEBVIEW_BRIDGE_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ondrik::webview {

// Name of the script-message channel (window.webkit.messageHandlers.NAME).
inline constexpr std::string_view kBridgeChannel = "ondrik";

// The answer to a keyed call that is not a well-formed invocation.
inline constexpr std::string_view kInvalidInvokeMessage = "invalid invoke message";

// 128 random bits as 32 lower-case hex digits, from the system's
// cryptographic generator. Never logged.
std::string NewInvocationKey();

// The injected script. It defines window.__ONDRIK_SHELL__ with
// invoke(cmd, args) and listen(event, handler), both returning promises.
std::string BridgeScript(std::string_view key);

// The script that hands one event to the page's listeners.
std::string EventDeliveryScript(std::string_view event, const nlohmann::json& payload);
// The same for a payload built as ordered_json: the page's handler sees its
// members in the order they were written.
std::string EventDeliveryScriptOrdered(std::string_view event,
                                       const nlohmann::ordered_json& payload);

enum class BridgeMessageKind {
  kDropped,    // no valid key: no answer at all
  kMalformed,  // keyed, but cmd is not a string or args not an object
  kCall,
};

struct BridgeMessage {
  BridgeMessageKind kind = BridgeMessageKind::kDropped;
  std::string cmd;
  nlohmann::json args;
};

// Classes one message as it arrived (its JSON form). The key is compared in
// constant time.
BridgeMessage ParseBridgeMessage(const nlohmann::json& message, std::string_view key);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_BRIDGE_H_
