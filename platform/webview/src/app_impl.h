// The application's inner state, shared by the files of the layer that build
// it (app_builder.cc), run it (app_run.cc), create its windows
// (window_create.cc), answer page calls (bridge_messages.cc), serve its web
// context (web_context.cc), deliver events (app_events.cc), steer windows
// (window_control.cc) and draw their chrome (window_chrome.cc).
#ifndef ONDRIK_WEBVIEW_SRC_APP_IMPL_H_
#define ONDRIK_WEBVIEW_SRC_APP_IMPL_H_

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "load_watch.h"
#include "ondrik/webview/app.h"
#include "ondrik/webview/bridge.h"
#include "ondrik/webview/desktop_open.h"
#include "ondrik/webview/paths.h"
#include "ondrik/webview/single_instance.h"

namespace ondrik::webview {

// Pool size of the async runtime.
constexpr size_t kAsyncWorkers = 4;

// Remembers the calling thread as the main loop's thread (Build() does).
void MarkMainThread();

// Runs fn on the main loop: at once when called there, else from an idle
// source (g_idle_add is safe from any thread).
void RunOnMain(std::function<void()> fn);

// A page of the asset table ("index.html") as an address of the app origin;
// an absolute address stays as it is.
std::string PageAddress(const std::string& page);

GdkRGBA ToGdk(Rgba colour);

struct WindowEntry {
  App::Impl* impl = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* background_css = nullptr;
  // Says what a page load waits for when it takes long.
  std::unique_ptr<LoadWatch> load_watch;
  // The title bar's colours as set through NativeChrome, in one provider
  // for the screen whose rules name this window's widget name.
  GtkCssProvider* chrome_css = nullptr;
  std::optional<Rgba> caption;
  std::optional<Rgba> border;
  std::optional<Rgba> text;
};

struct App::Impl : public ServiceHost, public NativeChrome {
  App* app = nullptr;
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  SetupHook setup;
  std::string key = NewInvocationKey();
  KnownFolders known;
  ListenerRegistry listener_registry;
  std::unique_ptr<Executor> executor = std::make_unique<Executor>(kAsyncWorkers);
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  gboolean initial_prefer_dark = FALSE;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  int instance_listener = -1;
  // Reads later launches off the main thread (see single_instance.h).
  std::unique_ptr<InstanceServer> instance_server;

  ~Impl() override {
    instance_server.reset();
    if (instance_listener >= 0) ::close(instance_listener);
  }

  bool HasPlugin(std::string_view name) const {
    for (const auto& p : plugins) {
      if (p->Name() == name) return true;
    }
    return false;
  }

  // ServiceHost
  bool HasWindow(const std::string& label) const override { return windows.count(label) > 0; }
  void SetWindowTheme(const std::string& label, std::optional<Theme> theme) override;
  void SetWindowBackground(const std::string& label, Rgba colour) override;
  void SetWebviewBackground(const std::string& label, Rgba colour) override {
    (void)SetWebviewBackgroundColour(label, colour);
  }
  ListenerRegistry& Listeners() override { return listener_registry; }
  const KnownFolders& Folders() const override { return known; }
  void EmitEvent(const std::string& event, const nlohmann::json& payload,
                 const std::optional<std::string>& target) override;
  Status OpenPath(const std::string& path) override { return OpenUri(path); }
  Status OpenUrl(const std::string& url) override { return OpenUri(url); }
  Status RevealItem(const std::string& path) override { return ShowFileInFileManager(path); }

  // NativeChrome
  Status SetChromeTheme(const std::string& label, std::optional<Theme> theme) override;
  Expected<NativeWindow> NativeHandle(const std::string& label) override;
  Status SetFrameAttribute(const NativeWindow& window, FrameAttribute attribute,
                           uint32_t value) override;
  Status RedrawFrame(const NativeWindow& window) override;
  Status SetWindowBackgroundColour(const std::string& label, Rgba colour) override;
  Status SetWebviewBackgroundColour(const std::string& label, Rgba colour) override;
  void ApplyChromeCss(WindowEntry& entry);

  void RegisterScheme();
  void CreateWindow(const WindowConfig& config);
  void HandleMessage(WindowEntry& entry, JSCValue* value, WebKitScriptMessageReply* reply);
  void WindowDestroyed(WindowEntry* entry);
  void Quit() {
    if (loop != nullptr) g_main_loop_quit(loop);
  }
};
}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SRC_APP_IMPL_H_
