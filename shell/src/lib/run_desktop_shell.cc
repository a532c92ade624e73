#include "lib/run_desktop_shell.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "commands/local_cap_commands.h"
#include "lib/browser_args.h"
#include "ondrik/webview/sized_thread.h"
#include "services/worker_sidecar.h"
#include "services/worker_sidecar_state.h"

namespace ondrik::shell {

webview::Status setup_shell(webview::App& app, const SetupSteps& steps) {
  if (auto* deep_link = app.plugin<webview::DeepLinkPlugin>()) {
    // Registration failures are ignored: links still reach a running shell.
    (void)deep_link->register_all();
    // Opened links are only read here; pages ask the plug-in for the current one.
    deep_link->on_open_url([](const std::vector<std::string>&) {});
  }
  if (steps.start_worker_sidecar) steps.start_worker_sidecar(app);
  if (steps.start_console_sidecar) steps.start_console_sidecar(app);
  if (steps.start_shell_http) steps.start_shell_http(app);
  return webview::ok_status();
}

webview::Builder make_shell_builder(std::shared_ptr<const CommandTable> table, ShellOptions options) {
  webview::Builder builder;
  // The second-instance callback arrives with single-instance support.
  builder.plugin(std::make_unique<webview::SingleInstancePlugin>(nullptr))
      .plugin(std::make_unique<webview::OpenerPlugin>())
      .plugin(std::make_unique<webview::DialogPlugin>())
      .plugin(std::make_unique<webview::DeepLinkPlugin>())
      .manage(std::make_shared<WorkerSidecar>())
      .invoke_handler([table](webview::App& app, webview::Invoke& call) {
        return dispatch_invoke(*table, app.executor(), call);
      })
      .setup([steps = options.steps, extra = options.extra_setup](webview::App& app) {
        webview::Status done = setup_shell(app, steps);
        if (extra) extra(app);
        return done;
      });
  return builder;
}

webview::Expected<ShellContext> context_thread_main(AssetTable assets) {
  try {
    AssetTable icons(shell_icon_table());
    return generate_app_context(std::move(assets), icons);
  } catch (const std::exception& e) {
    return webview::make_error(e.what());
  }
}

namespace {

void exit_hook(webview::App& app, webview::RunEvent event) {
  if (event != webview::RunEvent::kExit) return;
  if (auto state = app.state<WorkerSidecar>()) stop_worker_sidecar(*state);
}

}  // namespace

int run_desktop_shell(ShellOptions options) {
  if (webview::Status prepared = prepare_browser_args(); !prepared) {
    std::fprintf(stderr, "cannot set %s: %s\n", kBrowserArgsVariable, prepared.error().c_str());
    return 1;
  }
  const EmbeddedTable* ui = options.ui;
  // Bodies that need the application are put into the table once it is
  // built, before the loop delivers the first call.
  auto table = std::make_shared<CommandTable>(shell_command_table());
  if (!options.steps.start_worker_sidecar) options.steps.start_worker_sidecar = start_worker_sidecar;
  webview::Builder builder = make_shell_builder(table, std::move(options));

  std::optional<webview::Expected<ShellContext>> context;
  AssetTable assets(*ui);
  webview::Status started = webview::run_on_sized_thread(
      "create generated context", kContextThreadStack,
      [&] { context.emplace(context_thread_main(std::move(assets))); });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
    return 1;
  }
  if (!context || !context->ok()) {
    std::fprintf(stderr, "[shell] the generated context failed during creation: %s\n",
                 context ? context->error().c_str() : "no context");
    return 101;
  }

  auto app = builder.build(to_framework_context(std::move(*context).value()));
  if (!app) {
    std::fprintf(stderr, "error while building Ondrik Desktop: %s\n", app.error().c_str());
    return 1;
  }
  install_worker_commands(*table, **app);
  return (*app)->run(exit_hook);
}

}  // namespace ondrik::shell
