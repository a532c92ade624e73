// The web-view application: windows with web views on GTK 3 and WebKitGTK,
// the command bridge from page script (invocation key, grant check, the
// layer's own operations, then the application's command handler), events
// to pages, the application-page protocol over an AssetProvider, managed
// state, plug-ins, a set-up step and the event loop.
//
// Use: fill a Builder (plug-ins, managed state, command handler, set-up),
// build it with a Context, then Run() on the main thread.
#ifndef ONDRIK_WEBVIEW_APP_H_
#define ONDRIK_WEBVIEW_APP_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/webview/asset_protocol.h"
#include "ondrik/webview/authority.h"
#include "ondrik/webview/deep_link.h"
#include "ondrik/webview/executor.h"
#include "ondrik/webview/expected.h"
#include "ondrik/webview/image.h"
#include "ondrik/webview/invoke.h"
#include "ondrik/webview/native_chrome.h"
#include "ondrik/webview/services.h"

namespace ondrik::webview {

// The scheme and origin of pages the layer serves itself.
inline constexpr std::string_view kAppScheme = "ondrik";
inline constexpr std::string_view kAppOrigin = "ondrik://localhost";
// The deep-link plug-in's query of the first launch's links.
inline constexpr std::string_view kDeepLinkGetCurrent = "deep_link.get_current";

struct WindowConfig {
  std::string label;
  std::string title;
  // A path of the asset table ("index.html") or an absolute address.
  std::string page = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  Rgba background;  // shown until the page paints
  bool devtools = false;
  // Script run in the top frame of every page of the window at document
  // start, after the command bridge and before the page's own scripts.
  // Empty: none.
  std::string page_script;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Everything the application is built from. Moved into Build().
struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::unique_ptr<AssetProvider> assets;
  std::unique_ptr<CommandAuthority> authority;  // null refuses every call
  std::optional<RgbaImage> default_icon;
  PackageInfo package;
  nlohmann::json plugin_settings = nlohmann::json::object();
  // Resource folder: <program folder>/../share/<resource_folder_name>.
  std::string resource_folder_name;
  // The web view's browser switches (see browser_switches.h), applied to the
  // web context before the first load.
  std::string browser_arguments;
};

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view Name() const = 0;
};

// Single instance (see single_instance.h): Build() either becomes the
// listening instance or hands its launch to the running one (and then
// fails with Builder::HandedOver() set). The callback receives a later
// launch's arguments and working folder on the main thread.
using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  std::string_view Name() const override { return "single-instance"; }
  const SecondInstanceCallback& Callback() const { return callback_; }

 private:
  SecondInstanceCallback callback_;
};

// Deep links: registration of the configured schemes (plugin_settings
// "deep-link" -> "desktop" -> "schemes") as a desktop entry, the opened-URL
// subscription and the first launch's links, which pages read with
// kDeepLinkGetCurrent (an array, or null when there were none).
class DeepLinkPlugin : public Plugin {
 public:
  using OpenUrlCallback = std::function<void(const std::vector<std::string>& urls)>;
  std::string_view Name() const override { return "deep-link"; }
  Status RegisterAll();
  void on_open_url(OpenUrlCallback callback) { open_url_ = std::move(callback); }
  // Set by Build().
  void Configure(DeepLinkRegistration registration, std::vector<std::string> first_launch_links);
  const std::vector<std::string>& Current() const { return current_; }

 private:
  OpenUrlCallback open_url_;
  DeepLinkRegistration registration_;
  std::vector<std::string> current_;
};

// Hands qualifying link clicks to the system (see opener.h).
class OpenerPlugin : public Plugin {
 public:
  std::string_view Name() const override { return "opener"; }
};

// Shows the page's alert and confirm boxes as native message dialogs.
class DialogPlugin : public Plugin {
 public:
  std::string_view Name() const override { return "dialog"; }
};

// Returns true when it took the call (and will answer it); the layer answers
// "Command NAME not found" otherwise. It may move the call away only when it
// returns true.
using CommandHandler = std::function<bool(App& app, Invoke& call)>;
using SetupHook = std::function<Status(App&)>;

enum class RunEvent {
  kReady,  // the set-up step has run; the loop is about to start
  kExit,   // the loop has ended; the last event
};
using RunCallback = std::function<void(App&, RunEvent)>;

class Builder {
 public:
  Builder& AddPlugin(std::unique_ptr<Plugin> plugin);
  // One value per type; a second call for the same type replaces the first.
  template <class T>
  Builder& Manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  Builder& InvokeHandler(CommandHandler handler);
  Builder& Setup(SetupHook hook);

  std::vector<std::string> PluginNames() const;

  // Opens the display and prepares the protocol and windows. Fails when no
  // display can be opened or the context is incomplete, and when the launch
  // was handed to a running instance (HandedOver() then says so).
  Expected<std::unique_ptr<App>> Build(Context context);
  bool HandedOver() const { return handed_over_; }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler handler_;
  SetupHook setup_;
  bool handed_over_ = false;
};

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();

  // Creates the configured windows, runs the set-up step, then the event loop
  // until the last window closes, Exit() is called or SIGINT/SIGTERM arrives.
  // Main thread only. Returns the exit status.
  int Run(RunCallback on_event);

  // Any thread. Delivered on the main loop to every web view listening.
  void Emit(const std::string& event, nlohmann::json payload);
  // The same for a payload built as ordered_json, whose members reach the
  // page in the order they were written (emit sorts object keys).
  void EmitOrdered(const std::string& event, const nlohmann::ordered_json& payload);
  // Any thread. Loads url in the window's web view; unknown labels are logged.
  void Navigate(const std::string& label, const std::string& url);
  // Any thread. Shows the window and gives it the focus.
  void Present(const std::string& label);
  // Any thread. Each half of Present.
  void Show(const std::string& label);
  void Focus(const std::string& label);
  // Any thread. Ends the event loop.
  void Exit();

  // Main thread.
  bool HasWindow(const std::string& label) const;

  Executor& GetExecutor();
  // Main thread. The windows' native chrome (title bar, backgrounds).
  NativeChrome& Chrome();
  const KnownFolders& Folders() const;
  const PackageInfo& Package() const;
  const nlohmann::json& PluginSettings() const;

  template <class T>
  std::shared_ptr<T> State() const {
    auto it = States().find(std::type_index(typeid(T)));
    if (it == States().end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T* GetPlugin() const {
    for (const auto& p : Plugins()) {
      if (auto* found = dynamic_cast<T*>(p.get())) return found;
    }
    return nullptr;
  }

 private:
  const std::map<std::type_index, std::shared_ptr<void>>& States() const;
  const std::vector<std::unique_ptr<Plugin>>& Plugins() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_APP_H_
