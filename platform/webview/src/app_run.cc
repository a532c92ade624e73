/*
 * Carries the App from window creation to its exit status. Run() creates the configured windows,
 * calls the set-up hook, reports kReady, blocks in the main loop, then reports kExit. SIGINT,
 * SIGTERM and Exit() all lead to Quit(), which does nothing while loop is null.
 */
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "app_impl.h"

namespace ondrik::webview {
namespace {

// GLib calls this from the main loop, not inside the signal handler, so ordinary calls are
// allowed. Keeping the source leaves its id valid for g_source_remove() in Run().
gboolean OnQuitSignal(gpointer data) {
  static_cast<App::Impl*>(data)->Quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

App::~App() = default;

int App::Run(RunCallback on_event) {
  for (const WindowConfig& config : impl_->context.windows) impl_->CreateWindow(config);
  if (impl_->setup) {
    // The windows already exist when the hook runs. A failed hook is logged and the run goes on.
    if (Status done = impl_->setup(*this); !done) {
      std::fprintf(stderr, "[webview] set-up step failed: %s\n", done.ErrorText().c_str());
    }
  }
  if (on_event) on_event(*this, RunEvent::kReady);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, impl_.get());
  guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, impl_.get());
  // Without a window the loop is skipped and kExit follows at once.
  if (!impl_->windows.empty()) g_main_loop_run(impl_->loop);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  if (on_event) on_event(*this, RunEvent::kExit);
  return impl_->exit_status;
}

void App::Exit() {
  Impl* impl = impl_.get();
  RunOnMain([impl] { impl->Quit(); });
}

bool App::HasWindow(const std::string& label) const { return impl_->HasWindow(label); }
Executor& App::GetExecutor() { return *impl_->executor; }
NativeChrome& App::Chrome() { return *impl_; }
const KnownFolders& App::Folders() const { return impl_->known; }
const PackageInfo& App::Package() const { return impl_->context.package; }
const nlohmann::json& App::PluginSettings() const { return impl_->context.plugin_settings; }
const std::map<std::type_index, std::shared_ptr<void>>& App::States() const {
  return impl_->states;
}
const std::vector<std::unique_ptr<Plugin>>& App::Plugins() const { return impl_->plugins; }
}  // namespace ondrik::webview
