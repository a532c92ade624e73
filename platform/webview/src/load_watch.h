// Keeps a web view's page loads from waiting silently: when a load has not
// finished some seconds after it began, one line on stderr names the page,
// its progress and the resources that have had no answer yet (a framed page
// whose server accepts but never answers keeps the page's load open
// indefinitely; a web process that never starts shows no resource at all).
#ifndef ONDRIK_WEBVIEW_SRC_LOAD_WATCH_H_
#define ONDRIK_WEBVIEW_SRC_LOAD_WATCH_H_

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace ondrik::webview {

class LoadWatch {
 public:
  static constexpr unsigned kDefaultPatienceSeconds = 10;
  // Where the line goes (stderr unless a test listens).
  using Report = std::function<void(const std::string& line)>;

  // Watches `view` (referenced until destruction) and starts the clock for
  // the load about to begin; `label` names the window in the line.
  LoadWatch(WebKitWebView* view, std::string label,
            unsigned patience_seconds = kDefaultPatienceSeconds, Report report = nullptr);
  ~LoadWatch();
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

 private:
  // The line written when the clock runs out.
  std::string Describe() const;

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource,
                                    WebKitURIRequest* request, gpointer data);
  static gboolean OnPatienceOver(gpointer data);

  void Arm();
  // Stops the clock and lets go of the resources of the load.
  void Disarm();

  WebKitWebView* view_;
  std::string label_;
  unsigned patience_seconds_;
  Report report_;
  guint timer_ = 0;
  // The resources the watched load started, referenced while the clock runs.
  std::vector<WebKitWebResource*> resources_;
};

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SRC_LOAD_WATCH_H_
