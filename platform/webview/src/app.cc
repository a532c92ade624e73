/*
 * Runs a GTK and WebKit application whose pages are served from its own URI scheme and call native
 * code over a script message bridge. Builder::Build settles single-instance and deep-link matters,
 * starts GTK and moves its parts into App::Impl; App::Run then creates the windows, runs the
 * set-up hook and turns the GLib main loop. A page's message enters at OnBridgeMessage, passes the
 * key and authority checks in HandleMessage, and is answered through a PageReplySink. Events go
 * the other way, as scripts evaluated in the web views that ListenerRegistry names. The window map
 * in Impl is the shared state and belongs to the main thread, so App's methods that act on windows
 * post their work there with RunOnMain.
 */
#include "ondrik/webview/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "download_handler.h"
#include "load_watch.h"
#include "ondrik/platform/folders.h"
#include "ondrik/webview/bridge.h"
#include "ondrik/webview/desktop_open.h"
#include "ondrik/webview/opener.h"
#include "ondrik/webview/paths.h"
#include "ondrik/webview/single_instance.h"
#include "x11_window.h"

namespace ondrik::webview {
namespace {

// Pool size of the async runtime.
constexpr size_t kAsyncWorkers = 4;

// Set by Builder::Build once GTK has started. Until then it equals the id of no running thread, so
// RunOnMain queues even what the later main thread hands it.
std::thread::id g_main_thread;

// Runs fn on the main loop: at once when called there, else from an idle
// source (g_idle_add is safe from any thread).
void RunOnMain(std::function<void()> fn) {
  // A call from the main thread runs before RunOnMain returns and so overtakes work that other
  // threads have already queued; queued calls share one priority and run in the order they were
  // added.
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  // The copy on the heap outlives this call. GLib's destroy notification frees it, whether the
  // source has run or is removed before its turn.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One shot: keeping the source would run fn again on each turn of the loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Sends one answer to the page that posted the message. Holds references to
// the reply and to the script context until then; the GObjects are only ever
// touched on the main thread. Dropped unanswered, the reply resolves the
// page's promise with undefined.
class PageReplySink : public ReplySink {
 public:
  // Both objects are only borrowed for the length of WebKit's signal, while an answer may come
  // much later from a worker, hence a reference of its own to each.
  PageReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // The last owner may be a worker thread, so the references are given back on the main loop.
  // After SendText both pointers are null and there is nothing left to release.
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

  // Takes the payload as JSON text already written and wraps it in the reply envelope on the
  // calling thread; only the WebKit part waits for the main loop. One sink carries one answer,
  // because the first call gives its references away.
  void SendText(bool ok, std::string payload_text) override {
    std::string text = ReplyEnvelopeText(ok, payload_text);
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // Ownership passes to the closure below, which drops both references after replying. Left set,
    // these pointers would be released a second time by the destructor.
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

// Turns a configured page into a loadable address: text with "://" stays as it is, anything else
// is put under the application's origin with exactly one slash added where none leads.
// "index.html" and "/index.html" give the same address, and an empty page gives the origin
// followed by "/".
std::string PageAddress(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  std::string address(kAppOrigin);
  if (page.empty() || page[0] != '/') address.push_back('/');
  return address + page;
}

// GDK wants channels from 0.0 to 1.0: 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA ToGdk(Rgba colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

}  // namespace

Status DeepLinkPlugin::RegisterAll() { return RegisterDeepLinks(registration_); }

// Build calls this before the App exists, so by the time a set-up hook runs, RegisterAll has its
// registration and pages can ask for the links of this launch.
void DeepLinkPlugin::Configure(DeepLinkRegistration registration,
                               std::vector<std::string> first_launch_links) {
  registration_ = std::move(registration);
  current_ = std::move(first_launch_links);
}

namespace {

// Absolute path of the running executable, or empty text when the link cannot be read.
std::string RunningProgram() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminator and returns the length, so the string is cut to it; otherwise
  // the path would carry the buffer's trailing zero bytes.
  path.resize(static_cast<size_t>(n));
  return path;
}

// Reads settings of the form {"deep-link": {"desktop": {"schemes": ["a", "b"]}}}, which gives a
// and b. A missing level or one of the wrong type gives an empty list, and entries that are not
// strings are passed over, so ill-formed settings never throw here.
std::vector<std::string> DeepLinkSchemes(const nlohmann::json& settings) {
  std::vector<std::string> out;
  const nlohmann::json* schemes = nullptr;
  if (settings.is_object() && settings.contains("deep-link")) {
    const auto& deep = settings["deep-link"];
    if (deep.is_object() && deep.contains("desktop") && deep["desktop"].is_object()) {
      auto it = deep["desktop"].find("schemes");
      if (it != deep["desktop"].end()) schemes = &*it;
    }
  }
  if (schemes == nullptr || !schemes->is_array()) return out;
  for (const auto& scheme : *schemes) {
    if (scheme.is_string()) out.push_back(scheme.get<std::string>());
  }
  return out;
}

}  // namespace

// What the application keeps for one open window. The map in Impl owns it through a unique_ptr, so
// its address stays fixed while signal handlers hold it as their data; WindowDestroyed disconnects
// those of the view and the content manager before freeing it. GTK owns window and view, whereas
// content and the two CSS providers are references held here and released there.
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
  // Each colour stays unset until SetFrameAttribute stores one. ApplyChromeCss writes no rule for
  // an unset colour, which leaves that part to the GTK theme.
  std::optional<Rgba> caption;
  std::optional<Rgba> border;
  std::optional<Rgba> text;
};

// The App's state, and at the same time the host that page services act on and the native chrome
// that application code sees through App::Chrome. It lives on the heap behind App's unique_ptr,
// since WebKit callbacks, signal sources and queued closures hold its bare address.
struct App::Impl : public ServiceHost, public NativeChrome {
  App* app = nullptr;
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  SetupHook setup;
  // Made once per App. CreateWindow puts it into the injected bridge script and HandleMessage
  // demands it back, so both must use this same value.
  std::string key = NewInvocationKey();
  KnownFolders known;
  ListenerRegistry listener_registry;
  std::unique_ptr<Executor> executor = std::make_unique<Executor>(kAsyncWorkers);
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  // The desktop's own preference, read in Build before any theme is set; SetWindowTheme goes back
  // to it when no theme is given.
  gboolean initial_prefer_dark = FALSE;
  // Set only while Run is at work. Quit does nothing when it is null, so an Exit made during the
  // set-up hook does not keep the loop from starting.
  GMainLoop* loop = nullptr;
  int exit_status = 0;
  // Socket of the listening instance, or -1 when there is none. Impl owns the descriptor from
  // Build onwards.
  int instance_listener = -1;
  unsigned instance_source = 0;

  ~Impl() override {
    if (instance_source != 0) g_source_remove(instance_source);
    if (instance_listener >= 0) ::close(instance_listener);
  }

  // Plugins act partly by their mere presence: CreateWindow asks here for "opener" and "dialog"
  // and leaves WebKit's default behaviour in place without them.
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
  // Paths and addresses take the same route, so OpenUri has to accept an absolute path as well as
  // a URI.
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

namespace {

// Answers one request for the application's scheme on the main thread. The asset provider is used
// without a null check because Build refuses a context that has none.
void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = resolve_asset_path(*impl->context.assets, uri ? uri : "", kAppOrigin);

  // g_bytes_new copies the body. WebKit may read the stream after this function has returned and
  // answer is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending rather than replacing keeps several headers of the same name, should the answer hold
  // them.
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  const std::string type = answer.Header("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so those taken here are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// TRUE tells WebKit that the message is taken care of, although the answer may follow later
// through the reference that PageReplySink keeps.
gboolean OnBridgeMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->HandleMessage(*entry, value, reply);
  return TRUE;
}

// Listeners are cleared at commit and not at finish: by the time loading finishes the new page may
// have registered its own, and those would be lost.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's listeners are gone with it.
    entry->impl->listener_registry.Clear(entry->config.label);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    std::fprintf(stderr, "[webview] window %s loaded %s\n", entry->config.label.c_str(),
                 uri ? uri : "");
  }
}

// Connected only with the "opener" plugin. FALSE hands the decision back to WebKit, which then
// navigates as usual; TRUE means it was settled here.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationRequest request;
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Navigations that no link click caused, such as the first load or a script's redirect, keep the
  // default kind of NavigationRequest, and OpenerTakes judges them by that.
  if (link) {
    request.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                       ? NavigationKind::kNewWindow
                       : NavigationKind::kLinkClick;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  request.uri = uri ? uri : "";
  request.mouse_button = webkit_navigation_action_get_mouse_button(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  request.alt = (modifiers & GDK_MOD1_MASK) != 0;
  // Desktops report the logo key as Meta or as Super, so either bit counts.
  request.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  if (!OpenerTakes(request)) return FALSE;
  if (Status opened = OpenWithSystem(request.uri); !opened) {
    std::fprintf(stderr, "[webview] %s\n", opened.ErrorText().c_str());
  }
  // The navigation is cancelled even when the system failed to open the address: the failure is
  // logged and the page stays where it is.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Shows alert() and confirm() as GTK dialogs; for other kinds, such as prompt(), FALSE leaves the
// dialog to WebKit.
gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The message goes in as an argument of "%s", since a page's text may contain percent signs that
  // would otherwise be read as format directives.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // This turns a nested main loop until the user answers. Other sources, including queued
  // RunOnMain work, go on running meanwhile.
  gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // Only the OK button confirms. Closing the dialog or pressing Escape yields another response
    // and counts as Cancel.
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  return TRUE;
}

// The entry is freed by this call and must not be touched after it.
void OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->WindowDestroyed(entry);
}

// Keeping the source leaves its id valid for the g_source_remove in Run, and a repeated signal
// merely asks to quit again.
gboolean OnQuitSignal(gpointer data) {
  static_cast<App::Impl*>(data)->Quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Needs to run before the first page load, and after Build has filled in known, whose download
// folder is passed by address. Marking the scheme secure gives its pages the web features reserved
// for secure contexts; marking it CORS-enabled lets cross-origin requests be made to it.
void App::Impl::RegisterScheme() {
  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), ServeAsset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  HandleDownloads(web, &known.download);
}

// Builds one window in an order that matters: the entry exists before signals take its address, it
// is in the map before colours are set by label, and handlers are connected before the page starts
// to load. Labels have to be unique among open windows, since everything later finds a window by
// its label.
void App::Impl::CreateWindow(const WindowConfig& config) {
  auto entry = std::make_unique<WindowEntry>();
  entry->impl = this;
  entry->config = config;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  // A title bar of our own, drawn by GTK (with or without a window manager).
  gtk_widget_set_name(window, ("ondrik-window-" + config.label).c_str());
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), config.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(BridgeScript(key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string channel(kBridgeChannel);
  const std::string signal = "script-message-with-reply-received::" + channel;
  // Connected before the channel is registered, so that no message can arrive without a handler.
  // The part after "::" limits the signal to this channel.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnBridgeMessage), entry.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            webkit_web_context_get_default(),
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  GdkRGBA background = ToGdk(config.background);
  webkit_web_view_set_background_color(view, &background);
  // The minimum size binds the page, not the window with its title bar: the
  // window's own minimum then follows from its content.
  if (config.min_width > 0 || config.min_height > 0) {
    // GTK reads -1 as no request for that direction: a minimum width of 400 with height 0 asks for
    // (400, -1).
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width > 0 ? config.min_width : -1,
                                config.min_height > 0 ? config.min_height : -1);
  }

  entry->window = window;
  entry->view = view;
  entry->content = content;
  entry->load_watch = std::make_unique<LoadWatch>(view, config.label);
  // The map takes ownership on the next line; moving a unique_ptr leaves the entry in place, so
  // this pointer and the one given to the message signal stay good.
  WindowEntry* raw = entry.get();
  windows[config.label] = std::move(entry);
  // Finds the window through the map, so it cannot come before the insertion above.
  SetWindowBackground(config.label, config.background);

  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), raw);
  if (HasPlugin("opener")) g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), raw);
  if (HasPlugin("dialog")) g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroy), raw);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, PageAddress(config.page).c_str());
  if (config.visible) gtk_widget_show_all(window);
}

// Undoes CreateWindow after GTK has begun destroying the window. Handlers on the content manager
// and the view go first, because those objects may live on for a while and would call back with a
// freed entry.
void App::Impl::WindowDestroyed(WindowEntry* entry) {
  g_signal_handlers_disconnect_by_data(entry->content, entry);
  g_signal_handlers_disconnect_by_data(entry->view, entry);
  g_object_unref(entry->content);
  if (entry->background_css != nullptr) g_object_unref(entry->background_css);
  if (entry->chrome_css != nullptr) {
    // A provider added to the screen outlasts the window, so its rules are taken out explicitly.
    // background_css sits only on the window's own style context and needs just its reference
    // dropped.
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                 GTK_STYLE_PROVIDER(entry->chrome_css));
    g_object_unref(entry->chrome_css);
  }
  listener_registry.Clear(entry->config.label);
  // A copy, since the label inside the entry dies with it during erase.
  std::string label = entry->config.label;
  windows.erase(label);
  // Closing the last window ends the main loop and with it App::Run.
  if (windows.empty()) Quit();
}

// Takes one page message through key, shape and authority, then offers it to the deep-link query,
// the built-in services and the application's handler, in that order. The first taker answers;
// when nobody does, the page gets a not-found rejection.
void App::Impl::HandleMessage(WindowEntry& entry, JSCValue* value,
                              WebKitScriptMessageReply* reply) {
  nlohmann::json message;
  if (gchar* text = jsc_value_to_json(value, 0)) {
    // With exceptions turned off, bad text gives a discarded value, and a value without JSON form
    // leaves message null; ParseBridgeMessage sorts out both.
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
  // From here on each path either answers through the responder or hands it over inside call.
  Responder responder(std::make_unique<PageReplySink>(reply, jsc_value_get_context(value)));
  if (parsed.kind == BridgeMessageKind::kMalformed) {
    responder.Reject(std::string(kInvalidInvokeMessage));
    return;
  }
  // The origin comes from the address the web view itself reports, not from anything the message
  // claims.
  const char* uri = webkit_web_view_get_uri(entry.view);
  PageOrigin origin = ClassifyPage(uri ? uri : "", kAppScheme);
  const std::string& label = entry.config.label;
  // Each window holds a single web view, so one label stands for both.
  CallSite site{parsed.cmd, label, label, origin};
  std::optional<Admission> admission;
  // Without an authority admission stays empty and the call is rejected: no rules means nothing is
  // allowed.
  if (context.authority) admission = context.authority->Check(site);
  if (!admission) {
    responder.Reject(NotAllowedText(parsed.cmd));
    return;
  }
  Invoke call{std::move(parsed.cmd), std::move(parsed.args), label, label,
              std::move(responder),  std::move(*admission)};
  // Goes through the authority like any other command. The page gets null, not an empty array,
  // when there is no plugin or no link.
  if (call.cmd == kDeepLinkGetCurrent) {
    DeepLinkPlugin* deep_link = app->GetPlugin<DeepLinkPlugin>();
    if (deep_link == nullptr || deep_link->Current().empty())
      return call.responder.Resolve(nullptr);
    return call.responder.Resolve(deep_link->Current());
  }
  if (HandleServiceCommand(*this, call)) return;
  // A handler that returns false must leave the responder unused, because the rejection below
  // still needs it. An exception is logged and ends in that same rejection, so it never unwinds
  // into WebKit's C code.
  try {
    if (handler && handler(*app, call)) return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[webview] command %s failed: %s\n", call.cmd.c_str(), e.what());
  }
  // A service operation is named within its service (window.close -> close).
  call.responder.Reject(NotFoundText(NotFoundName(call.cmd)));
}

void App::Impl::SetWindowTheme(const std::string& label, std::optional<Theme> theme) {
  if (!HasWindow(label)) return;
  // GTK 3 has no per-window theme: the preference is application-wide, which
  // with one window comes to the same.
  gboolean dark = theme ? *theme == Theme::kDark : initial_prefer_dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// Paints window and page alike. An unknown label fails in the first call, and then the web view is
// not tried.
void App::Impl::SetWindowBackground(const std::string& label, Rgba colour) {
  if (SetWindowBackgroundColour(label, colour)) (void)SetWebviewBackgroundColour(label, colour);
}

Status App::Impl::SetWindowBackgroundColour(const std::string& label, Rgba colour) {
  auto it = windows.find(label);
  if (it == windows.end()) return MakeError("window not found: " + label);
  WindowEntry& entry = *it->second;
  // One provider per window is made on first use and reloaded afterwards. Loading replaces its
  // whole content, so repeated changes do not pile up rules.
  if (entry.background_css == nullptr) {
    entry.background_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(entry.window),
                                   GTK_STYLE_PROVIDER(entry.background_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gchar* css = g_strdup_printf("window { background-color: rgba(%u,%u,%u,%.3f); }", colour.red,
                               colour.green, colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(entry.background_css, css, -1, nullptr);
  g_free(css);
  return OkStatus();
}

Status App::Impl::SetWebviewBackgroundColour(const std::string& label, Rgba colour) {
  auto it = windows.find(label);
  if (it == windows.end()) return MakeError("window not found: " + label);
  GdkRGBA rgba = ToGdk(colour);
  webkit_web_view_set_background_color(it->second->view, &rgba);
  return OkStatus();
}

// The same effect as SetWindowTheme, including its application-wide reach, but an unknown label is
// reported where the other ignores it.
Status App::Impl::SetChromeTheme(const std::string& label, std::optional<Theme> theme) {
  if (!HasWindow(label)) return MakeError("window not found: " + label);
  SetWindowTheme(label, theme);
  return OkStatus();
}

// Succeeds only once the window is realized, which a window not yet shown may not be.
Expected<NativeWindow> App::Impl::NativeHandle(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return MakeError("window not found: " + label);
  GdkWindow* native = gtk_widget_get_window(it->second->window);
  if (native == nullptr || !gtk_widget_get_realized(it->second->window)) {
    return MakeError("window has no native handle: " + label);
  }
  uint64_t id = X11WindowId(native);
  // Where GDK has no X11 window, its object's address serves as a non-zero identifier. The methods
  // taking a NativeWindow here look it up by label and never read the id.
  if (id == 0) id = reinterpret_cast<uintptr_t>(native);
  return NativeWindow{label, id};
}

// Dark mode is set on the X11 window itself and returns at once. The three colours are stored in
// the entry first and then applied together, so setting one keeps the others.
Status App::Impl::SetFrameAttribute(const NativeWindow& window, FrameAttribute attribute,
                                    uint32_t value) {
  auto it = windows.find(window.label);
  if (it == windows.end()) return MakeError("window not found: " + window.label);
  WindowEntry& entry = *it->second;
  switch (attribute) {
    case FrameAttribute::kDarkMode: {
      if (!SetX11ThemeVariant(gtk_widget_get_window(entry.window), value != 0)) {
        return MakeError("no X11 window: " + window.label);
      }
      return OkStatus();
    }
    case FrameAttribute::kCaptionColour:
      entry.caption = FromColourRef(value);
      break;
    case FrameAttribute::kBorderColour:
      entry.border = FromColourRef(value);
      break;
    case FrameAttribute::kTextColour:
      entry.text = FromColourRef(value);
      break;
    default:
      return MakeError("unknown frame attribute: " + std::to_string(static_cast<int>(attribute)));
  }
  ApplyChromeCss(entry);
  return OkStatus();
}

Status App::Impl::RedrawFrame(const NativeWindow& window) {
  auto it = windows.find(window.label);
  if (it == windows.end()) return MakeError("window not found: " + window.label);
  gtk_widget_queue_draw(it->second->window);
  return OkStatus();
}

namespace {

std::string CssColour(Rgba c) {
  char text[40];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3f)", c.red, c.green, c.blue, c.alpha / 255.0);
  return text;
}

}  // namespace

// Rewrites all chrome rules from the stored colours, since loading a provider discards its earlier
// content. With a caption set and a border added later, the second call writes both again.
void App::Impl::ApplyChromeCss(WindowEntry& entry) {
  // Has to match the widget name given in CreateWindow: label "main" makes
  // "window#ondrik-window-main", and the rules then miss other windows.
  const std::string self = "window#ondrik-window-" + entry.config.label;
  std::string css;
  if (entry.caption) {
    css += self + " headerbar, " + self +
           " .titlebar { background-image: none; background-color: " + CssColour(*entry.caption) +
           "; box-shadow: none; }\n";
  }
  if (entry.border) {
    css += self + " headerbar, " + self + " .titlebar { border-color: " + CssColour(*entry.border) +
           "; }\n";
    css += self + " decoration { border-color: " + CssColour(*entry.border) + "; }\n";
  }
  if (entry.text) {
    css += self + " headerbar .title, " + self + " headerbar .subtitle, " + self +
           " headerbar button { color: " + CssColour(*entry.text) + "; }\n";
  }
  if (entry.chrome_css == nullptr) {
    // Rules for a window's descendants need a provider for the screen; the
    // widget name keeps them to this window.
    entry.chrome_css = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(entry.chrome_css),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);
  }
  gtk_css_provider_load_from_data(entry.chrome_css, css.c_str(), -1, nullptr);
}

Builder& Builder::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Holds a single handler: a second call replaces the first. Setup works the same way.
Builder& Builder::InvokeHandler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::Setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Lists plugins in the order added. A successful Build moves them into the App, after which this
// is empty.
std::vector<std::string> Builder::PluginNames() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.emplace_back(p->Name());
  return names;
}

// Good for one App, as it moves the builder's parts out. The single-instance claim comes before
// GTK starts, so a launch can be handed over without a display and without any window work.
Expected<std::unique_ptr<App>> Builder::Build(Context context) {
  if (!context.assets) return MakeError("the context holds no asset provider");
  const InstanceLaunch launch = CurrentLaunch();
  SecondInstanceCallback on_second;
  int listener = -1;
  for (const auto& plugin : plugins_) {
    auto* single = dynamic_cast<SingleInstancePlugin*>(plugin.get());
    if (single == nullptr || context.identifier.empty()) continue;
    InstanceClaim claim = ClaimInstance(DefaultInstanceOptions(context.identifier), launch);
    if (claim.role == InstanceRole::kHandedOver) {
      // Hand-over is returned as an error as well; this flag is what tells it apart from a real
      // failure.
      handed_over_ = true;
      return MakeError("the launch was handed to the running instance");
    }
    if (claim.role == InstanceRole::kAlone)
      std::fprintf(stderr, "[single-instance] %s\n", claim.error.c_str());
    listener = claim.listener;
    on_second = single->Callback();
  }
  // Read before context is moved into Impl further down.
  const std::vector<std::string> schemes = DeepLinkSchemes(context.plugin_settings);
  for (const auto& plugin : plugins_) {
    if (auto* deep_link = dynamic_cast<DeepLinkPlugin*>(plugin.get())) {
      DeepLinkRegistration registration{context.identifier, context.package.description,
                                        RunningProgram(), schemes, platform::DataHome()};
      deep_link->Configure(std::move(registration), DeepLinksIn(launch.argv, schemes));
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    // No Impl owns the socket yet, so it has to be closed here.
    if (listener >= 0) ::close(listener);
    const char* display = std::getenv("DISPLAY");
    return MakeError(std::string("cannot open display: ") + (display ? display : ""));
  }
  g_main_thread = std::this_thread::get_id();
  auto impl = std::make_unique<App::Impl>();
  // context is empty from here on; later steps read impl->context.
  impl->context = std::move(context);
  impl->plugins = std::move(plugins_);
  impl->states = std::move(states_);
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);
  impl->known = LocateKnownFolders(impl->context.resource_folder_name);
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               &impl->initial_prefer_dark, nullptr);
  if (!impl->context.identifier.empty()) g_set_prgname(impl->context.identifier.c_str());
  if (!impl->context.product_name.empty())
    g_set_application_name(impl->context.product_name.c_str());
  if (const auto& icon = impl->context.default_icon; icon && icon->width > 0) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    // Eight bits for each of four channels, rows without padding: a 32 by 32 icon has a stride of
    // 128 and needs 4096 bytes. The pixbuf keeps its own reference to the pixels.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                  icon->height, icon->width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  impl->RegisterScheme();
  impl->instance_listener = listener;
  if (listener >= 0) {
    // Served by the main loop once Run() starts it; the source ends with the App.
    App::Impl* raw = impl.get();
    impl->instance_source = ServeInstance(listener, [raw, on_second](InstanceLaunch later) {
      if (on_second && raw->app != nullptr)
        on_second(*raw->app, std::move(later.argv), std::move(later.cwd));
    });
  }
  auto app = std::make_unique<App>(std::move(impl));
  return app;
}

// Sets the way back from Impl to App, which command handlers receive; it is null until this point.
App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

App::~App() = default;

// Windows come first so that the set-up hook and the ready event can find them by label. A failed
// set-up is logged and does not stop the run.
int App::Run(RunCallback on_event) {
  for (const WindowConfig& config : impl_->context.windows) impl_->CreateWindow(config);
  if (impl_->setup) {
    if (Status done = impl_->setup(*this); !done) {
      std::fprintf(stderr, "[webview] set-up step failed: %s\n", done.ErrorText().c_str());
    }
  }
  if (on_event) on_event(*this, RunEvent::kReady);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, impl_.get());
  guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, impl_.get());
  // With no window configured, or all closed during set-up, nothing would ever end the loop, so it
  // is skipped and the exit event follows directly.
  if (!impl_->windows.empty()) g_main_loop_run(impl_->loop);
  // Both sources hold the address of Impl and would otherwise stay installed after Run.
  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  if (on_event) on_event(*this, RunEvent::kExit);
  return impl_->exit_status;
}

namespace {

// Main thread: runs one event's delivery script in every web view listening.
void DeliverEventScript(App::Impl* impl, const std::string& event, const std::string& script) {
  // Targets returns a copy made under the registry's lock. A label may have lost its window since,
  // hence the second lookup.
  for (const std::string& label : impl->listener_registry.Targets(event)) {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) continue;
    // Fire and forget: without a callback, the script's result and errors go unseen.
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace

// For calls that are already on the main thread. A target narrows the listeners and never adds
// one: with "main" and "side" listening, target "side" reaches only that one, and a target that
// does not listen gets nothing.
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

// May be called from any thread. The queued closure holds a bare Impl pointer, so the App has to
// outlive it; the same goes for the other methods below that use RunOnMain.
void App::Emit(const std::string& event, nlohmann::json payload) {
  Impl* impl = impl_.get();
  RunOnMain([impl, event, payload = std::move(payload)] {
    DeliverEventScript(impl, event, EventDeliveryScript(event, payload));
  });
}

// Keeps the payload's object keys in insertion order. The script is written on the calling thread,
// so the borrowed payload is not needed once this returns.
void App::EmitOrdered(const std::string& event, const nlohmann::ordered_json& payload) {
  Impl* impl = impl_.get();
  RunOnMain([impl, event, script = EventDeliveryScriptOrdered(event, payload)] {
    DeliverEventScript(impl, event, script);
  });
}

// Takes a page path or a full address, as CreateWindow does. The window is looked up when the
// closure runs, because it may close while the call is queued.
void App::Navigate(const std::string& label, const std::string& url) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label, url] {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) {
      std::fprintf(stderr, "[webview] navigate: window not found: %s\n", label.c_str());
      return;
    }
    webkit_web_view_load_uri(it->second->view, PageAddress(url).c_str());
  });
}

void App::Present(const std::string& label) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label] {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return;
    gtk_widget_show(it->second->window);
    gtk_window_present(GTK_WINDOW(it->second->window));
  });
}

void App::Show(const std::string& label) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) gtk_widget_show(it->second->window);
  });
}

// gtk_window_present also shows a hidden window, so focusing one makes it visible.
void App::Focus(const std::string& label) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) gtk_window_present(GTK_WINDOW(it->second->window));
  });
}

// Ends the loop with windows still open; Run then returns after the exit event.
void App::Exit() {
  Impl* impl = impl_.get();
  RunOnMain([impl] { impl->Quit(); });
}

// Reads the window map directly instead of posting, so it belongs on the main thread, where the
// map changes.
bool App::HasWindow(const std::string& label) const { return impl_->HasWindow(label); }
Executor& App::GetExecutor() { return *impl_->executor; }
// The result is Impl itself, valid as long as the App. Its methods touch GTK at once and therefore
// need the main thread.
NativeChrome& App::Chrome() { return *impl_; }
const KnownFolders& App::Folders() const { return impl_->known; }
const PackageInfo& App::Package() const { return impl_->context.package; }
const nlohmann::json& App::PluginSettings() const { return impl_->context.plugin_settings; }
const std::map<std::type_index, std::shared_ptr<void>>& App::States() const {
  return impl_->states;
}
const std::vector<std::unique_ptr<Plugin>>& App::Plugins() const { return impl_->plugins; }

}  // namespace ondrik::webview
