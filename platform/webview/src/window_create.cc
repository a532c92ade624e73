/*
 * Builds a window with its web view, connects the signals and tears everything down again.
 * CreateWindow fills a WindowEntry, moves it into `windows` and hands its raw address to the
 * signal handlers, which use it to reach the App::Impl. Script messages go to HandleMessage, and a
 * newly committed page clears the window's listeners. Link clicks may go to the system opener, and
 * script dialogs may become GTK dialogs. When GTK destroys the window, WindowDestroyed disconnects
 * the handlers before it frees the entry, and quits after the last window.
 */
#include <cstdio>

#include "app_impl.h"
#include "ondrik/webview/opener.h"

namespace ondrik::webview {
// Turns a page name into a full address. Text containing "://" passes unchanged, "settings" and
// "/settings" both give the app origin followed by "/settings", and an empty page gives the origin
// with a single slash.
std::string PageAddress(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  std::string address(kAppOrigin);
  if (page.empty() || page[0] != '/') address.push_back('/');
  return address + page;
}

namespace {

gboolean OnBridgeMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->HandleMessage(*entry, value, reply);
  // TRUE tells WebKit that the message is handled and that the answer comes through `reply`.
  return TRUE;
}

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

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // Response decisions carry no navigation action, so they must leave before the cast below. FALSE
  // lets WebKit apply its default policy.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationRequest request;
  const bool link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Only a real link click sets the kind; a script redirect or a reload keeps the default of
  // NavigationRequest.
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
  // Either the Meta or the Super modifier counts as meta, since keyboards and layouts report that
  // key differently.
  request.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  if (!OpenerTakes(request)) return FALSE;
  if (Status opened = OpenWithSystem(request.uri); !opened) {
    std::fprintf(stderr, "[webview] %s\n", opened.ErrorText().c_str());
  }
  // The navigation is cancelled even when the system opener failed, so the window stays on its
  // current page and the failure is only logged.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and before-unload questions are left to WebKit's own dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // For a view that is not inside a window, GTK returns the topmost widget, possibly the view
  // itself, hence the check before the cast.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // This runs a nested main loop until the user answers, so other events are still handled while
  // the script waits.
  gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // Closing the dialog without pressing OK gives another response code and so counts as a
    // refusal.
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  return TRUE;
}

void OnWindowDestroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->WindowDestroyed(entry);
}

}  // namespace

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
  // Scripts with the same injection time run in the order they were added, so the bridge is in
  // place before the page script runs. Both go into the top frame only, not into embedded frames.
  WebKitUserScript* script =
      webkit_user_script_new(BridgeScript(key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!config.page_script.empty()) {
    WebKitUserScript* page_script =
        webkit_user_script_new(config.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
  }
  const std::string channel(kBridgeChannel);
  const std::string signal = "script-message-with-reply-received::" + channel;
  // Connect before registering the channel, so that no message can arrive without a handler. The
  // signal detail limits the callback to this channel.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(OnBridgeMessage), entry.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);

  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed as properties here.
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
    // -1 leaves a dimension unconstrained: a minimum of 400 by 0 becomes a request of 400 by -1.
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width > 0 ? config.min_width : -1,
                                config.min_height > 0 ? config.min_height : -1);
  }

  entry->window = window;
  entry->view = view;
  entry->content = content;
  entry->load_watch = std::make_unique<LoadWatch>(view, config.label);
  // The map holds a unique_ptr, so the entry keeps its address when other windows are added or
  // removed, and `raw` stays valid until the entry is erased.
  WindowEntry* raw = entry.get();
  windows[config.label] = std::move(entry);
  // This looks the window up by label, so it must follow the insertion above.
  SetWindowBackground(config.label, config.background);

  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), raw);
  // Without the plugin the signal stays unconnected and WebKit's default behaviour applies; the
  // same goes for dialogs.
  if (HasPlugin("opener")) g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), raw);
  if (HasPlugin("dialog")) g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroy), raw);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The load starts after the signals are connected, so the handlers see the first page's events
  // too.
  webkit_web_view_load_uri(view, PageAddress(config.page).c_str());
  if (config.visible) gtk_widget_show_all(window);
}

void App::Impl::WindowDestroyed(WindowEntry* entry) {
  // The handlers carry the raw entry pointer, so they must be disconnected before the entry is
  // erased below.
  g_signal_handlers_disconnect_by_data(entry->content, entry);
  g_signal_handlers_disconnect_by_data(entry->view, entry);
  // This drops the reference that CreateWindow got when it made the content manager.
  g_object_unref(entry->content);
  if (entry->background_css != nullptr) g_object_unref(entry->background_css);
  if (entry->chrome_css != nullptr) {
    // The screen holds its own reference to the provider, so without this the rules would outlive
    // the window.
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                 GTK_STYLE_PROVIDER(entry->chrome_css));
    g_object_unref(entry->chrome_css);
  }
  listener_registry.Clear(entry->config.label);
  // Erasing frees the entry together with its config, so the key is copied first.
  std::string label = entry->config.label;
  windows.erase(label);
  if (windows.empty()) Quit();
}
}  // namespace ondrik::webview
