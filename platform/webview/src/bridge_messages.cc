#include <cstdio>
#include <exception>

#include "app_impl.h"

namespace ondrik::webview {
namespace {

// Sends one answer to the page that posted the message. Holds references to
// the reply and to the script context until then; the GObjects are only ever
// touched on the main thread. Dropped unanswered, the reply resolves the
// page's promise with undefined.
class PageReplySink : public ReplySink {
 public:
  PageReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PageReplySink() override {
    if (reply_ == nullptr) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    RunOnMain([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void Send(bool ok, nlohmann::json payload) override { SendText(ok, ToJsonText(payload)); }

  void SendText(bool ok, std::string payload_text) override {
    std::string text = ReplyEnvelopeText(ok, payload_text);
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    reply_ = nullptr;
    context_ = nullptr;
    RunOnMain([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

void App::Impl::HandleMessage(WindowEntry& entry, JSCValue* value,
                              WebKitScriptMessageReply* reply) {
  nlohmann::json message;
  if (gchar* text = jsc_value_to_json(value, 0)) {
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  BridgeMessage parsed = ParseBridgeMessage(message, key);
  if (parsed.kind == BridgeMessageKind::kDropped) {
    // No answer at all: the reply goes out as undefined when WebKit drops it.
    std::fprintf(stderr,
                 "[webview] dropped a page call without a valid invocation key (window %s)\n",
                 entry.config.label.c_str());
    return;
  }
  Responder responder(std::make_unique<PageReplySink>(reply, jsc_value_get_context(value)));
  if (parsed.kind == BridgeMessageKind::kMalformed) {
    responder.Reject(std::string(kInvalidInvokeMessage));
    return;
  }
  const char* uri = webkit_web_view_get_uri(entry.view);
  PageOrigin origin = ClassifyPage(uri ? uri : "", kAppScheme);
  const std::string& label = entry.config.label;
  CallSite site{parsed.cmd, label, label, origin};
  std::optional<Admission> admission;
  if (context.authority) admission = context.authority->Check(site);
  if (!admission) {
    responder.Reject(NotAllowedText(parsed.cmd));
    return;
  }
  Invoke call{std::move(parsed.cmd), std::move(parsed.args), label, label,
              std::move(responder),  std::move(*admission)};
  if (call.cmd == kDeepLinkGetCurrent) {
    DeepLinkPlugin* deep_link = app->GetPlugin<DeepLinkPlugin>();
    if (deep_link == nullptr || deep_link->Current().empty())
      return call.responder.Resolve(nullptr);
    return call.responder.Resolve(deep_link->Current());
  }
  if (HandleServiceCommand(*this, call)) return;
  try {
    if (handler && handler(*app, call)) return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[webview] command %s failed: %s\n", call.cmd.c_str(), e.what());
  }
  // A service operation is named within its service (window.close -> close).
  call.responder.Reject(NotFoundText(NotFoundName(call.cmd)));
}
}  // namespace ondrik::webview
