// Start-up of the desktop shell: browser arguments, the application builder,
// the context thread, the build and the event loop with its exit hook.
#ifndef ONDRIK_SHELL_LIB_RUN_DESKTOP_SHELL_H_
#define ONDRIK_SHELL_LIB_RUN_DESKTOP_SHELL_H_

#include <functional>
#include <memory>

#include "commands/dispatch.h"
#include "ondrik/shell/app_context.h"
#include "ondrik/shell/embedded_table.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {

// The context thread's stack: 8 MiB.
inline constexpr size_t kContextThreadStack = 8u * 1024 * 1024;

// The services the set-up step starts, each with a handle of the
// application; empty slots are skipped until their services land.
struct SetupSteps {
  std::function<void(webview::App&)> start_worker_sidecar;
  std::function<void(webview::App&)> start_console_sidecar;
  std::function<void(webview::App&)> start_shell_http;
};

struct ShellOptions {
  const EmbeddedTable* ui = nullptr;  // the embedded UI files
  SetupSteps steps;
  // Runs after the set-up step's own work (the probe program uses it).
  std::function<void(webview::App&)> extra_setup;
};

// The set-up step: deep-link registration (failure ignored), the opened-URL
// subscription, then the services in order. Always succeeds.
webview::Status setup_shell(webview::App& app, const SetupSteps& steps);

// The builder with the plug-ins in order (single instance, opener, dialog,
// deep link), the empty WorkerSidecar state, the command handler over table
// and the set-up step.
webview::Builder MakeShellBuilder(std::shared_ptr<const CommandTable> table, ShellOptions options);

// Body of the context thread.
webview::Expected<ShellContext> context_thread_main(AssetTable assets);

// The program: returns its exit status (0 after the loop ends; 1 when the
// environment cannot be prepared, the context thread cannot start or the
// application cannot be built; 101 when the context fails).
int run_desktop_shell(ShellOptions options);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_LIB_RUN_DESKTOP_SHELL_H_
