/*
 * Reports a page that takes too long to load and says what it is waiting for. A timer runs from
 * construction or from the start of a load until that load finishes, and meanwhile the resources
 * the page requests are collected. If the timer fires first, their state is put into one line for
 * the report callback, or for stderr if there is none. The timer and the resource list begin and
 * end together.
 */
#include "load_watch.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace ondrik::webview {

LoadWatch::LoadWatch(WebKitWebView* view, std::string label, unsigned patience_seconds,
                     Report report)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      label_(std::move(label)),
      patience_seconds_(patience_seconds),
      report_(std::move(report)) {
  // The handlers receive this object's address, so it must stay in place until the destructor
  // disconnects them.
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
  // Started at once so that a first load that never begins is reported as well.
  Arm();
}

// The timer and the handlers go first, as either could otherwise call into a destroyed object. The
// view's reference is dropped last because disconnecting still needs it.
LoadWatch::~LoadWatch() {
  Disarm();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void LoadWatch::Arm() {
  // A load that starts while the clock runs does not extend it: with 10 seconds of patience and
  // starts at 0 and 4, the report comes at 10.
  if (timer_ != 0) return;
  timer_ = g_timeout_add_seconds(patience_seconds_, OnPatienceOver, this);
}

void LoadWatch::Disarm() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  for (WebKitWebResource* resource : resources_) g_object_unref(resource);
  resources_.clear();
}

void LoadWatch::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  if (event == WEBKIT_LOAD_STARTED) watch->Arm();
  // WebKit also sends this event after a failed load, so a failure stops the clock too.
  if (event == WEBKIT_LOAD_FINISHED) watch->Disarm();
}

void LoadWatch::OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource,
                                      WebKitURIRequest*, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  // Only the resources of a load still on the clock are of interest.
  if (watch->timer_ == 0) return;
  // The reference keeps the resource alive until Describe can ask it for its response.
  watch->resources_.push_back(WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
}

gboolean LoadWatch::OnPatienceOver(gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  // The text is made before the resources are released, since it is drawn from them.
  const std::string line = watch->Describe();
  if (watch->report_) {
    // The callback must not destroy this watch, whose members are still used below.
    watch->report_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  // One line a load: the source ends here, the resources go with it.
  watch->timer_ = 0;
  for (WebKitWebResource* resource : watch->resources_) g_object_unref(resource);
  watch->resources_.clear();
  // This return value removes the source, so timer_ is cleared by hand above and Disarm is not
  // called on an ending source.
  return G_SOURCE_REMOVE;
}

std::string LoadWatch::Describe() const {
  const char* uri = webkit_web_view_get_uri(view_);
  // Progress runs from 0 to 1, so 0.426 is shown as 43%.
  const long percent = std::lround(webkit_web_view_get_estimated_load_progress(view_) * 100.0);
  std::string line = "[webview] window " + label_ + ": the page " + (uri ? uri : "") +
                     " has not loaded after " + std::to_string(patience_seconds_) + " s (" +
                     std::to_string(percent) + "% loaded); ";
  if (resources_.empty())
    return line + "no resource has started loading yet (waiting for the web process)";
  std::string unanswered;
  for (WebKitWebResource* resource : resources_) {
    // A resource without a response is still waiting for the server. Those that have one are left
    // out, and if none remains the delay lies after the answers.
    if (webkit_web_resource_get_response(resource) != nullptr) continue;
    const char* resource_uri = webkit_web_resource_get_uri(resource);
    unanswered += unanswered.empty() ? "" : ", ";
    unanswered += resource_uri ? resource_uri : "?";
  }
  if (unanswered.empty()) {
    return line + "all " + std::to_string(resources_.size()) +
           " resources it started have answered (waiting for their bodies or the page's scripts)";
  }
  return line + "no answer yet from " + unanswered;
}

}  // namespace ondrik::webview
