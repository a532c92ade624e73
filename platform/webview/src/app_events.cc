/*
 * Sends events to pages by turning each into a script and evaluating it in the web views whose
 * labels the listener registry returns. Emit() and EmitOrdered() reach the views through
 * RunOnMain(), while EmitEvent() touches them directly and so must be called on the main thread. A
 * label without a window is skipped.
 */
#include "app_impl.h"

namespace ondrik::webview {
namespace {

// Main thread: runs one event's delivery script in every web view listening.
void DeliverEventScript(App::Impl* impl, const std::string& event, const std::string& script) {
  for (const std::string& label : impl->listener_registry.Targets(event)) {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) continue;
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace

// target narrows the set of listeners and adds none: a named window that is not listening gets
// nothing.
void App::Impl::EmitEvent(const std::string& event, const nlohmann::json& payload,
                          const std::optional<std::string>& target) {
  const std::string script = EventDeliveryScript(event, payload);
  for (const std::string& label : listener_registry.Targets(event)) {
    if (target && label != *target) continue;
    auto it = windows.find(label);
    if (it == windows.end()) continue;
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void App::Emit(const std::string& event, nlohmann::json payload) {
  Impl* impl = impl_.get();
  RunOnMain([impl, event, payload = std::move(payload)] {
    DeliverEventScript(impl, event, EventDeliveryScript(event, payload));
  });
}

void App::EmitOrdered(const std::string& event, const nlohmann::ordered_json& payload) {
  Impl* impl = impl_.get();
  // The script is built before the hop because payload is a reference that may be gone when the
  // closure runs. Emit() owns its payload and can wait.
  RunOnMain([impl, event, script = EventDeliveryScriptOrdered(event, payload)] {
    DeliverEventScript(impl, event, script);
  });
}
}  // namespace ondrik::webview
