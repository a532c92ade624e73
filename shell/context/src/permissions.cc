#include "ondrik/shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

#include "ondrik/platform/fixed_ports.h"
#include "ondrik/shell/shell_config.h"

namespace ondrik::shell {
namespace {

// One row per operation, in the order the services list them; `true` marks
// a member of the service's default set.
constexpr ServiceOperation kAppOperations[] = {
    {"app.version", true},                        // read the application version
    {"app.name", true},                           // read the application name
    {"app.framework_version", true},              // read the framework's version
    {"app.identifier", true},                     // read the application identifier
    {"app.bundle_type", true},                    // the kind of bundle the application runs from
    {"app.register_listener", true},              // register a listener for an application event
    {"app.remove_listener", true},                // remove such a listener
    {"app.supports_multiple_windows", true},      // whether several windows are supported
    {"app.hide", false},                          // hide the application
    {"app.show", false},                          // show the application
    {"app.default_window_icon", false},           // get the default window icon
    {"app.exit", false},                          // exit the application
    {"app.fetch_data_store_identifiers", false},  // list the web-view data stores
    {"app.remove_data_store", false},             // remove a web-view data store
    {"app.set_app_theme", false},                 // set the application theme
    {"app.set_dock_visibility", false},           // show or hide the application in the dock
};

constexpr ServiceOperation kEventOperations[] = {
    {"event.listen", true},    // listen to an event
    {"event.unlisten", true},  // stop listening
    {"event.emit", true},      // emit to every listener
    {"event.emit_to", true},   // emit to one target
};

constexpr ServiceOperation kImageOperations[] = {
    {"image.new", true},         // an image from raw RGBA pixels
    {"image.from_bytes", true},  // an image from encoded bytes
    {"image.from_path", true},   // an image from a file
    {"image.rgba", true},        // read an image's pixels
    {"image.size", true},        // read an image's size
};

constexpr ServiceOperation kMenuOperations[] = {
    {"menu.new", true},                            // create a menu or menu item
    {"menu.append", true},                         // append items
    {"menu.prepend", true},                        // prepend items
    {"menu.insert", true},                         // insert items at a position
    {"menu.remove", true},                         // remove an item
    {"menu.remove_at", true},                      // remove the item at a position
    {"menu.items", true},                          // list the items
    {"menu.get", true},                            // get an item by identifier
    {"menu.popup", true},                          // show a menu as a pop-up
    {"menu.create_default", true},                 // create the default menu
    {"menu.set_as_app_menu", true},                // make a menu the application menu
    {"menu.set_as_window_menu", true},             // make a menu a window's menu
    {"menu.text", true},                           // read an item's text
    {"menu.set_text", true},                       // set an item's text
    {"menu.is_enabled", true},                     // whether an item is enabled
    {"menu.set_enabled", true},                    // enable or disable an item
    {"menu.set_accelerator", true},                // set an item's keyboard accelerator
    {"menu.set_as_windows_menu_for_nsapp", true},  // the system's window menu (macOS)
    {"menu.set_as_help_menu_for_nsapp", true},     // the system's help menu (macOS)
    {"menu.is_checked", true},                     // whether a check item is ticked
    {"menu.set_checked", true},                    // tick or untick a check item
    {"menu.set_icon", true},                       // set an icon item's icon
};

constexpr ServiceOperation kPathOperations[] = {
    {"path.resolve_directory", true},  // a well-known base folder
    {"path.resolve", true},            // path pieces to an absolute path
    {"path.normalize", true},          // normalise a path
    {"path.join", true},               // join path pieces
    {"path.dirname", true},            // a path's parent folder
    {"path.extname", true},            // a path's extension
    {"path.basename", true},           // a path's last component
    {"path.is_absolute", true},        // whether a path is absolute
};

constexpr ServiceOperation kResourceOperations[] = {
    {"resource.close", true},  // release a resource the page holds by number
};

constexpr ServiceOperation kTrayOperations[] = {
    {"tray.new", true},                          // create a tray icon
    {"tray.get_by_id", true},                    // get a tray icon by identifier
    {"tray.remove_by_id", true},                 // remove a tray icon by identifier
    {"tray.set_icon", true},                     // set its icon
    {"tray.set_menu", true},                     // set its menu
    {"tray.set_tooltip", true},                  // set its tooltip
    {"tray.set_title", true},                    // set its title
    {"tray.set_visible", true},                  // show or hide it
    {"tray.set_temp_dir_path", true},            // folder for its temporary icon files
    {"tray.set_icon_as_template", true},         // mark its icon as a template (macOS)
    {"tray.set_icon_with_as_template", true},    // icon and template mark together (macOS)
    {"tray.set_show_menu_on_left_click", true},  // whether a left click opens its menu
};

constexpr ServiceOperation kWebviewOperations[] = {
    {"webview.get_all", true},                   // list the web views
    {"webview.position", true},                  // read a web view's position
    {"webview.size", true},                      // read a web view's size
    {"webview.internal_toggle_devtools", true},  // toggle the developer tools
    {"webview.clear_all_browsing_data", false},  // clear all browsing data
    {"webview.create", false},                   // create a web view
    {"webview.create_window", false},            // create a window with a web view
    {"webview.print", false},                    // print the page
    {"webview.reparent", false},                 // move a web view into another window
    {"webview.set_auto_resize", false},          // follow its window's size
    {"webview.set_background_color", false},     // set a web view's background colour
    {"webview.set_focus", false},                // focus a web view
    {"webview.set_position", false},             // set a web view's position
    {"webview.set_size", false},                 // set a web view's size
    {"webview.set_zoom", false},                 // set a web view's zoom
    {"webview.close", false},                    // close a web view
    {"webview.hide", false},                     // hide a web view
    {"webview.show", false},                     // show a web view
};

constexpr ServiceOperation kWindowOperations[] = {
    // reads of window and screen state
    {"window.get_all", true},             // list all windows
    {"window.scale_factor", true},        // the scale factor
    {"window.inner_position", true},      // the inner position
    {"window.outer_position", true},      // the outer position
    {"window.inner_size", true},          // the inner size
    {"window.outer_size", true},          // the outer size
    {"window.is_fullscreen", true},       // whether full-screen
    {"window.is_minimized", true},        // whether minimised
    {"window.is_maximized", true},        // whether maximised
    {"window.is_focused", true},          // whether focused
    {"window.is_decorated", true},        // whether decorated
    {"window.is_resizable", true},        // whether resizable
    {"window.is_maximizable", true},      // whether maximisable
    {"window.is_minimizable", true},      // whether minimisable
    {"window.is_closable", true},         // whether closable
    {"window.is_visible", true},          // whether visible
    {"window.is_enabled", true},          // whether enabled
    {"window.is_always_on_top", true},    // whether always on top
    {"window.title", true},               // the title
    {"window.current_monitor", true},     // the monitor the window is on
    {"window.primary_monitor", true},     // the primary monitor
    {"window.monitor_from_point", true},  // the monitor at a point
    {"window.available_monitors", true},  // the available monitors
    {"window.cursor_position", true},     // the cursor position
    {"window.theme", true},               // the theme
    {"window.activity_name", true},       // the activity name
    {"window.scene_identifier", true},    // the scene identifier
    // the internal toggle a double click on a drag region sends
    {"window.drag_toggle_maximize", true},
    // actions
    {"window.center", false},                  // centre the window
    {"window.close", false},                   // close it
    {"window.create", false},                  // create a window
    {"window.destroy", false},                 // destroy it
    {"window.hide", false},                    // hide it
    {"window.show", false},                    // show it
    {"window.maximize", false},                // maximise
    {"window.minimize", false},                // minimise
    {"window.unmaximize", false},              // unmaximise
    {"window.unminimize", false},              // unminimise
    {"window.toggle_maximize", false},         // toggle maximise
    {"window.request_user_attention", false},  // request the user's attention
    {"window.start_dragging", false},          // start moving with the mouse
    {"window.start_resize_dragging", false},   // start resizing with the mouse
    // settings
    {"window.set_always_on_bottom", false},           // stays below all others
    {"window.set_always_on_top", false},              // stays on top
    {"window.set_background_color", false},           // the background colour
    {"window.set_badge_count", false},                // the badge count
    {"window.set_badge_label", false},                // the badge label
    {"window.set_closable", false},                   // whether it can be closed
    {"window.set_content_protected", false},          // content protection against capture
    {"window.set_cursor_grab", false},                // the cursor grab
    {"window.set_cursor_icon", false},                // the cursor icon
    {"window.set_cursor_position", false},            // the cursor position
    {"window.set_cursor_visible", false},             // the cursor visibility
    {"window.set_decorations", false},                // the decorations
    {"window.set_effects", false},                    // the window effects
    {"window.set_enabled", false},                    // whether it is enabled
    {"window.set_focus", false},                      // give it the focus
    {"window.set_focusable", false},                  // whether it can take the focus
    {"window.set_fullscreen", false},                 // full-screen
    {"window.set_fullscreen_on_monitor", false},      // full-screen on a given monitor
    {"window.set_icon", false},                       // the icon
    {"window.set_ignore_cursor_events", false},       // cursor events pass through
    {"window.set_max_size", false},                   // the maximum size
    {"window.set_maximizable", false},                // whether it can be maximised
    {"window.set_min_size", false},                   // the minimum size
    {"window.set_minimizable", false},                // whether it can be minimised
    {"window.set_overlay_icon", false},               // the overlay icon
    {"window.set_position", false},                   // the position
    {"window.set_progress_bar", false},               // the progress bar
    {"window.set_resizable", false},                  // whether it can be resized
    {"window.set_shadow", false},                     // the shadow
    {"window.set_simple_fullscreen", false},          // the simple full-screen mode
    {"window.set_size", false},                       // the size
    {"window.set_size_constraints", false},           // the size constraints
    {"window.set_skip_taskbar", false},               // left off the taskbar
    {"window.set_theme", false},                      // the theme
    {"window.set_title", false},                      // the title
    {"window.set_title_bar_style", false},            // the title-bar style
    {"window.set_visible_on_all_workspaces", false},  // shows on all workspaces
};

// The window's default set keeps its own order: "always on top" after the
// theme, the drag toggle last.
constexpr std::string_view kWindowDefaultOrder[] = {
    "window.get_all",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_fullscreen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.title",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.available_monitors",
    "window.cursor_position",
    "window.theme",
    "window.is_always_on_top",
    "window.activity_name",
    "window.scene_identifier",
    "window.drag_toggle_maximize",
};

constexpr ServiceOperation kDeepLinkOperations[] = {
    {"deep_link.get_current", true},     // the current launch's deep links
    {"deep_link.is_registered", false},  // whether a scheme is registered to the application
    {"deep_link.register", false},       // register a scheme
    {"deep_link.unregister", false},     // unregister a scheme
};

constexpr ServiceOperation kDialogOperations[] = {
    {"dialog.message", true},  // a message box (question and confirmation dialogs too)
    {"dialog.save", true},     // a save dialog
    {"dialog.open", true},     // an open dialog
};

constexpr ServiceOperation kOpenerOperations[] = {
    {"opener.open_url", true},            // open a URL with its default handler
    {"opener.reveal_item_in_dir", true},  // show an item selected in its folder
    {"opener.open_path", false},          // open a path with its default application
};

constexpr ServiceSpec kServices[] = {
    {"app", kAppOperations, {}},
    {"event", kEventOperations, {}},
    {"image", kImageOperations, {}},
    {"menu", kMenuOperations, {}},
    {"path", kPathOperations, {}},
    {"resource", kResourceOperations, {}},
    {"tray", kTrayOperations, {}},
    {"webview", kWebviewOperations, {}},
    {"window", kWindowOperations, kWindowDefaultOrder},
    {"deep_link", kDeepLinkOperations, {}},
    {"dialog", kDialogOperations, {}},
    {"opener", kOpenerOperations, {}},
};

constexpr std::string_view kCoreDefaultMembers[] = {
    "path:default",  "event:default",    "window:default", "webview:default", "app:default",
    "image:default", "resource:default", "menu:default",   "tray:default",
};

// The opener's permission that names no operation and only carries the
// URL scope of its default set.
constexpr std::string_view kOpenerUrlScope = "allow-url-scope";
constexpr std::string_view kOpenerUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The question and confirmation dialogs use the message box's operation.
constexpr std::string_view kDialogMessageAliases[] = {"ask", "confirm"};

// The origin contexts of the grant: the embedded UI, the shell HTTP server
// (on the port in effect) and the UI's development server. Built once.
struct OriginTexts {
  std::vector<std::string> owned;
  std::vector<std::string_view> views;
};

const OriginTexts& GrantOrigins() {
  static const OriginTexts texts = [] {
    const std::string shell_port =
        std::to_string(platform::EffectivePort(platform::FixedPort::kShellHttp));
    OriginTexts made;
    made.owned = {
        "local",
        "http://127.0.0.1:" + shell_port + "/*",
        "http://localhost:" + shell_port + "/*",
        "http://127.0.0.1:1425/*",
        "http://localhost:1425/*",
    };
    for (const std::string& text : made.owned) made.views.emplace_back(text);
    return made;
  }();
  return texts;
}

// The open-path scope, command scope number 1.
constexpr uint64_t kOpenPathScope = 1;
constexpr std::string_view kOpenPathEntries[] = {"$DOWNLOAD", "$DOWNLOAD/**", "$HOME/Downloads",
                                                 "$HOME/Downloads/**"};

// The main window's grant: permissions by manifest and identifier (with a
// command scope where one binds), and the shell commands that no
// application permission covers, by name.
struct GrantItem {
  std::string_view key;
  std::string_view identifier;
  std::optional<uint64_t> scope_number;
};
constexpr GrantItem kMainWindowGrant[] = {
    {kCoreManifestKey, "default", std::nullopt},
    {"path", "default", std::nullopt},
    {"deep_link", "default", std::nullopt},
    {"dialog", "default", std::nullopt},
    {"opener", "default", std::nullopt},
    {"opener", "allow-reveal-item-in-dir", std::nullopt},
    {"window", "allow-set-theme", std::nullopt},
    {"window", "allow-set-background-color", std::nullopt},
    {"webview", "allow-set-background-color", std::nullopt},
    {"opener", "allow-open-path", kOpenPathScope},
    {kAppManifestKey, "allow-downloads-dir", std::nullopt},
    {kAppManifestKey, "allow-set-shell-chrome", std::nullopt},
};
constexpr std::string_view kGrantedByName[] = {"runtime_status", "worker_sidecar_status",
                                               "local_cap_invoke", "gateway_http_request"};

// "window.set_theme" -> "set-theme".
std::string PermissionSuffix(std::string_view operation) {
  std::string out(operation.substr(operation.find('.') + 1));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

PagePermission AllowDeny(std::string_view prefix, std::string_view suffix,
                         std::string_view operation) {
  PagePermission permission;
  permission.identifier = std::string(prefix) + std::string(suffix);
  if (prefix == "allow-") {
    permission.allowed_commands.emplace_back(operation);
  } else {
    permission.denied_commands.emplace_back(operation);
  }
  return permission;
}

void Insert(PermissionManifest& manifest, PagePermission permission) {
  std::string identifier = permission.identifier;
  manifest.permissions.emplace(std::move(identifier), std::move(permission));
}

PermissionManifest ServiceManifest(const ServiceSpec& spec) {
  PermissionManifest manifest;
  for (const ServiceOperation& operation : spec.operations) {
    const std::string suffix = PermissionSuffix(operation.name);
    Insert(manifest, AllowDeny("allow-", suffix, operation.name));
    Insert(manifest, AllowDeny("deny-", suffix, operation.name));
  }
  PagePermissionSet set{"default", "", {}};
  if (!spec.default_order.empty()) {
    for (std::string_view name : spec.default_order)
      set.members.push_back("allow-" + PermissionSuffix(name));
  } else {
    for (const ServiceOperation& operation : spec.operations) {
      if (operation.in_default) set.members.push_back("allow-" + PermissionSuffix(operation.name));
    }
  }
  if (spec.key == "dialog") {
    for (std::string_view alias : kDialogMessageAliases) {
      Insert(manifest, AllowDeny("allow-", alias, "dialog.message"));
      Insert(manifest, AllowDeny("deny-", alias, "dialog.message"));
    }
  }
  if (spec.key == "opener") {
    PagePermission scope;
    scope.identifier = std::string(kOpenerUrlScope);
    scope.allowed_scope.emplace();
    for (std::string_view url : kOpenerUrls) scope.allowed_scope->push_back({{"url", url}});
    Insert(manifest, std::move(scope));
    set.members.emplace_back(kOpenerUrlScope);
  }
  manifest.default_set = std::move(set);
  return manifest;
}

PagePermission AppPermission(std::string_view identifier,
                             std::initializer_list<std::string_view> commands) {
  PagePermission permission;
  permission.identifier = std::string(identifier);
  for (std::string_view command : commands) permission.allowed_commands.emplace_back(command);
  return permission;
}

bool Glob(const std::string& pattern, std::string_view label) {
  return fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

bool OriginMatches(const GrantOrigin& origin, const webview::PageOrigin& page) {
  if (origin.local) return page.local;
  return !page.local && origin.pattern && origin.pattern->Matches(page.uri);
}

bool EntryMatches(const GrantEntry& entry, const webview::CallSite& site) {
  if (!OriginMatches(entry.origin, site.origin)) return false;
  for (const auto& pattern : entry.webview_patterns) {
    if (Glob(pattern, site.webview_label)) return true;
  }
  for (const auto& pattern : entry.window_patterns) {
    if (Glob(pattern, site.window_label)) return true;
  }
  return false;
}

webview::CallScope ToCallScope(const GrantScope& scope) { return {scope.allowed, scope.denied}; }

}  // namespace

std::span<const ServiceSpec> ServiceSpecs() { return kServices; }

std::span<const std::string_view> GrantOriginTexts() { return GrantOrigins().views; }

const PagePermission* PermissionManifest::Permission(std::string_view identifier) const {
  auto it = permissions.find(identifier);
  return it == permissions.end() ? nullptr : &it->second;
}

const PagePermissionSet* PermissionManifest::Set(std::string_view identifier) const {
  if (identifier == "default" && default_set) return &*default_set;
  auto it = named_sets.find(identifier);
  return it == named_sets.end() ? nullptr : &it->second;
}

const PermissionManifest* PermissionCatalogue::Manifest(std::string_view key) const {
  auto it = manifests.find(key);
  return it == manifests.end() ? nullptr : &it->second;
}

namespace {

webview::Status ExpandInto(const PermissionCatalogue& catalogue, std::string_view key,
                           std::string_view identifier, Expansion& out, int depth) {
  // Sets could name each other in a ring; no stored one does.
  if (depth > 16) return webview::MakeError("permission sets nest too deep at " + std::string(key));
  const PermissionManifest* manifest = catalogue.Manifest(key);
  if (manifest == nullptr)
    return webview::MakeError("unknown permission manifest: " + std::string(key));
  if (const PagePermissionSet* set = manifest->Set(identifier)) {
    for (const std::string& member : set->members) {
      auto colon = member.find(':');
      webview::Status status =
          colon == std::string::npos
              ? ExpandInto(catalogue, key, member, out, depth + 1)
              : ExpandInto(catalogue, std::string_view(member).substr(0, colon),
                           std::string_view(member).substr(colon + 1), out, depth + 1);
      if (!status) return status;
    }
    return webview::OkStatus();
  }
  const PagePermission* permission = manifest->Permission(identifier);
  if (permission == nullptr) {
    return webview::MakeError("unknown permission: " + std::string(key) + ":" +
                              std::string(identifier));
  }
  out.permissions.emplace_back(std::string(key), permission);
  out.allowed_commands.insert(out.allowed_commands.end(), permission->allowed_commands.begin(),
                              permission->allowed_commands.end());
  out.denied_commands.insert(out.denied_commands.end(), permission->denied_commands.begin(),
                             permission->denied_commands.end());
  if (permission->allowed_commands.empty() && permission->allowed_scope) {
    auto& scope = out.service_scopes[std::string(key)];
    scope.insert(scope.end(), permission->allowed_scope->begin(), permission->allowed_scope->end());
  }
  return webview::OkStatus();
}

}  // namespace

webview::Expected<Expansion> PermissionCatalogue::Expand(std::string_view key,
                                                         std::string_view identifier) const {
  Expansion out;
  webview::Status status = ExpandInto(*this, key, identifier, out, 0);
  if (!status) return webview::MakeError(status.ErrorText());
  return out;
}

PermissionCatalogue BuildPermissionCatalogue() {
  PermissionCatalogue catalogue;
  PermissionManifest app;
  Insert(app, AppPermission("allow-downloads-dir", {"downloads_dir", "reveal_download"}));
  Insert(app, AppPermission("allow-set-shell-chrome", {"set_shell_chrome"}));
  catalogue.manifests.emplace(std::string(kAppManifestKey), std::move(app));

  PermissionManifest core;
  PagePermissionSet core_set{"default", "", {}};
  for (std::string_view member : kCoreDefaultMembers) core_set.members.emplace_back(member);
  core.default_set = std::move(core_set);
  catalogue.manifests.emplace(std::string(kCoreManifestKey), std::move(core));

  for (const ServiceSpec& spec : kServices)
    catalogue.manifests.emplace(std::string(spec.key), ServiceManifest(spec));
  return catalogue;
}

webview::Expected<PermissionTable> BuildMainWindowTable(const PermissionCatalogue& catalogue) {
  // Per admitted name, one scope slot for each permission of the grant that
  // allows it.
  std::map<std::string, std::vector<std::optional<uint64_t>>, std::less<>> allowing;
  PermissionTable table;
  for (const GrantItem& item : kMainWindowGrant) {
    auto expansion = catalogue.Expand(item.key, item.identifier);
    if (!expansion) return webview::MakeError(expansion.ErrorText());
    for (const std::string& name : expansion->allowed_commands)
      allowing[name].push_back(item.scope_number);
    for (auto& [service, entries] : expansion->service_scopes) {
      auto& scope = table.service_scopes[service].allowed;
      scope.insert(scope.end(), entries.begin(), entries.end());
    }
  }
  for (std::string_view name : kGrantedByName) allowing[std::string(name)].push_back(std::nullopt);

  std::vector<GrantOrigin> origins;
  for (std::string_view text : GrantOrigins().views) {
    GrantOrigin origin;
    if (text == "local") {
      origin.local = true;
    } else {
      auto pattern = webview::UrlPattern::Parse(text);
      if (!pattern) return webview::MakeError(pattern.ErrorText());
      origin.pattern = std::move(pattern).Value();
    }
    origins.push_back(std::move(origin));
  }
  for (const auto& [name, scopes] : allowing) {
    std::vector<GrantEntry> entries;
    for (const auto& scope_number : scopes) {
      for (const GrantOrigin& origin : origins) {
        entries.push_back(GrantEntry{scope_number, {std::string(kMainWindowLabel)}, {}, origin});
      }
    }
    table.allowed.emplace(name, std::move(entries));
  }
  GrantScope open_path;
  for (std::string_view path : kOpenPathEntries) open_path.allowed.push_back({{"path", path}});
  table.command_scopes.emplace(kOpenPathScope, std::move(open_path));
  table.has_app_permissions = true;
  return table;
}

std::optional<webview::Admission> PermissionAuthority::Check(const webview::CallSite& site) const {
  if (auto denied = table_.denied.find(site.cmd); denied != table_.denied.end()) {
    for (const GrantEntry& entry : denied->second) {
      if (OriginMatches(entry.origin, site.origin)) return std::nullopt;
    }
  }
  const bool service_command = site.cmd.find('.') != std::string_view::npos;
  webview::Admission admission;
  auto allowed = table_.allowed.find(site.cmd);
  bool admitted = false;
  if (allowed != table_.allowed.end()) {
    std::set<uint64_t> numbers;
    for (const GrantEntry& entry : allowed->second) {
      if (!EntryMatches(entry, site)) continue;
      admitted = true;
      if (entry.scope_number && numbers.insert(*entry.scope_number).second) {
        auto scope = table_.command_scopes.find(*entry.scope_number);
        if (scope != table_.command_scopes.end())
          admission.command_scopes.push_back(ToCallScope(scope->second));
      }
    }
  }
  // Without permissions of its own, the application's commands are open to
  // its local pages.
  if (!admitted && !service_command && !table_.has_app_permissions && site.origin.local)
    admitted = true;
  if (!admitted) return std::nullopt;
  if (service_command) {
    auto service = table_.service_scopes.find(site.cmd.substr(0, site.cmd.find('.')));
    if (service != table_.service_scopes.end())
      admission.service_scope = ToCallScope(service->second);
  }
  return admission;
}

webview::Expected<std::unique_ptr<PermissionAuthority>> BuildPermissionAuthority() {
  PermissionCatalogue catalogue = BuildPermissionCatalogue();
  auto table = BuildMainWindowTable(catalogue);
  if (!table) return webview::MakeError(table.ErrorText());
  return std::make_unique<PermissionAuthority>(std::move(catalogue), std::move(table).Value());
}

}  // namespace ondrik::shell
