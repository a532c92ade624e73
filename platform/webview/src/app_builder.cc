/*
 * Collects plugins, a command handler and a set-up hook, then turns them and a context into an
 * App. Build() first claims the single instance, then configures the deep-link plugins, and after
 * that opens the display and moves the builder's members into an App::Impl. The listening
 * descriptor from the claim travels along: Build() closes it if the display fails to open, and the
 * Impl owns it afterwards. A successful Build() gives the builder's parts away, so one Builder
 * makes one App.
 */
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app_impl.h"
#include "ondrik/platform/folders.h"
#include "ondrik/webview/single_instance.h"

namespace ondrik::webview {
// Works from what Configure() stored, so it belongs after Build(), which configures the plugin.
Status DeepLinkPlugin::RegisterAll() { return RegisterDeepLinks(registration_); }

void DeepLinkPlugin::Configure(DeepLinkRegistration registration,
                               std::vector<std::string> first_launch_links) {
  registration_ = std::move(registration);
  current_ = std::move(first_launch_links);
}

namespace {

std::string RunningProgram() {
  std::string path(4096, '\0');
  // readlink() writes no terminating NUL and returns the byte count, so the buffer is cut to n. On
  // failure the result is an empty string.
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

std::vector<std::string> DeepLinkSchemes(const nlohmann::json& settings) {
  std::vector<std::string> out;
  // Points into settings, so nothing is copied until the value is known to be an array. A missing
  // or mistyped level yields an empty list, and entries that are not strings are skipped.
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

Builder& Builder::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::InvokeHandler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::Setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::vector<std::string> Builder::PluginNames() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.emplace_back(p->Name());
  return names;
}

Expected<std::unique_ptr<App>> Builder::Build(Context context) {
  if (!context.assets) return MakeError("the context holds no asset provider");
  const InstanceLaunch launch = CurrentLaunch();
  SecondInstanceCallback on_second;
  int listener = -1;
  for (const auto& plugin : plugins_) {
    auto* single = dynamic_cast<SingleInstancePlugin*>(plugin.get());
    if (single == nullptr || context.identifier.empty()) continue;
    // The claim comes before GTK starts, so a launch that is handed over ends without needing a
    // display.
    InstanceClaim claim = ClaimInstance(DefaultInstanceOptions(context.identifier), launch);
    if (claim.role == InstanceRole::kHandedOver) {
      handed_over_ = true;
      return MakeError("the launch was handed to the running instance");
    }
    if (claim.role == InstanceRole::kAlone)
      std::fprintf(stderr, "[single-instance] %s\n", claim.error.c_str());
    listener = claim.listener;
    on_second = single->Callback();
  }
  const std::vector<std::string> schemes = DeepLinkSchemes(context.plugin_settings);
  for (const auto& plugin : plugins_) {
    if (auto* deep_link = dynamic_cast<DeepLinkPlugin*>(plugin.get())) {
      DeepLinkRegistration registration{context.identifier, context.package.description,
                                        RunningProgram(), schemes, platform::DataHome()};
      deep_link->Configure(std::move(registration), DeepLinksIn(launch.argv, schemes));
    }
  }
  // Unlike gtk_init(), this returns FALSE instead of ending the process. No Impl exists yet to
  // close the listener, hence the close by hand.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (listener >= 0) ::close(listener);
    const char* display = std::getenv("DISPLAY");
    return MakeError(std::string("cannot open display: ") + (display ? display : ""));
  }
  MarkMainThread();
  auto impl = std::make_unique<App::Impl>();
  // The local context is moved from here on, so later steps read impl->context.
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
  // Pixels are RGBA with 8 bits a channel, so a row takes width * 4 bytes: 32 pixels make 128.
  // g_bytes_new() copies the data, and the pixbuf and GTK hold their own references, so both local
  // ones can be dropped.
  if (const auto& icon = impl->context.default_icon; icon && icon->width > 0) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                  icon->height, icon->width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  impl->RegisterScheme();
  impl->instance_listener = listener;
  if (listener >= 0) {
    // Read on the server's own thread and delivered on the main loop once
    // Run() starts it; the server ends with the App.
    App::Impl* raw = impl.get();
    // on_second is copied into the callback because the callback outlives Build(). raw->app stays
    // null until the App constructor below sets it.
    impl->instance_server = ServeInstance(listener, [raw, on_second](InstanceLaunch later) {
      if (on_second && raw->app != nullptr)
        on_second(*raw->app, std::move(later.argv), std::move(later.cwd));
    });
  }
  auto app = std::make_unique<App>(std::move(impl));
  return app;
}
}  // namespace ondrik::webview
