#include "lib/run_desktop_shell.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "commands/downloads.h"
#include "commands/gateway_http.h"
#include "commands/http_io.h"
#include "commands/local_cap_commands.h"
#include "commands/shell_chrome.h"
#include "lib/browser_args.h"
#include "lib/second_instance.h"
#include "ondrik/webview/sized_thread.h"
#include "services/console_sidecar.h"
#include "services/shell_http.h"
#include "services/worker_sidecar.h"
#include "services/worker_sidecar_state.h"

namespace ondrik::shell {

webview::Status setup_shell(webview::App& app, const SetupSteps& steps) {
  if (auto* deep_link = app.GetPlugin<webview::DeepLinkPlugin>()) {
    // Registration failures are ignored: links still reach a running shell.
    (void)deep_link->RegisterAll();
    // Opened links are only read here; pages ask the plug-in for the current one.
    deep_link->on_open_url([](const std::vector<std::string>&) {});
  }
  if (steps.start_worker_sidecar) steps.start_worker_sidecar(app);
  if (steps.start_console_sidecar) steps.start_console_sidecar(app);
  if (steps.start_shell_http) steps.start_shell_http(app);
  return webview::OkStatus();
}

webview::Builder MakeShellBuilder(std::shared_ptr<const CommandTable> table, ShellOptions options) {
  webview::Builder builder;
  builder
      .AddPlugin(std::make_unique<webview::SingleInstancePlugin>(
          [](webview::App& app, std::vector<std::string> args, std::string cwd) {
            on_second_instance(app, std::move(args), std::move(cwd));
          }))
      .AddPlugin(std::make_unique<webview::OpenerPlugin>())
      .AddPlugin(std::make_unique<webview::DialogPlugin>())
      .AddPlugin(std::make_unique<webview::DeepLinkPlugin>())
      .Manage(std::make_shared<WorkerSidecar>())
      .InvokeHandler([table](webview::App& app, webview::Invoke& call) {
        return dispatch_invoke(*table, app.GetExecutor(), call);
      })
      .Setup([steps = options.steps, extra = options.extra_setup](webview::App& app) {
        webview::Status done = setup_shell(app, steps);
        if (extra) extra(app);
        return done;
      });
  return builder;
}

webview::Expected<ShellContext> context_thread_main(AssetTable assets) {
  try {
    AssetTable icons(ShellIconTable());
    return generate_app_context(std::move(assets), icons);
  } catch (const std::exception& e) {
    return webview::MakeError(e.what());
  }
}

namespace {

void ExitHook(webview::App& app, webview::RunEvent event) {
  if (event != webview::RunEvent::kExit) return;
  if (auto state = app.State<WorkerSidecar>()) stop_worker_sidecar(*state);
}

}  // namespace

int run_desktop_shell(ShellOptions options) {
  if (webview::Status prepared = PrepareBrowserArgs(); !prepared) {
    std::fprintf(stderr, "cannot set %s: %s\n", kBrowserArgsVariable, prepared.ErrorText().c_str());
    return 1;
  }
  const EmbeddedTable* ui = options.ui;
  // Bodies that need the application are put into the table once it is
  // built, before the loop delivers the first call.
  auto table = std::make_shared<CommandTable>(ShellCommandTable());
  InstallGatewayCommand(*table);
  if (!options.steps.start_worker_sidecar)
    options.steps.start_worker_sidecar = start_worker_sidecar;
  if (!options.steps.start_shell_http) {
    options.steps.start_shell_http = [](webview::App& app) { start_shell_http(app); };
  }
  if (!options.steps.start_console_sidecar)
    options.steps.start_console_sidecar = start_console_sidecar;
  webview::Builder builder = MakeShellBuilder(table, std::move(options));

  std::optional<webview::Expected<ShellContext>> context;
  AssetTable assets(*ui);
  webview::Status started =
      webview::RunOnSizedThread("create generated context", kContextThreadStack,
                                [&] { context.emplace(context_thread_main(std::move(assets))); });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 started.ErrorText().c_str());
    return 1;
  }
  if (!context || !context->Ok()) {
    std::fprintf(stderr, "[shell] the generated context failed during creation: %s\n",
                 context ? context->ErrorText().c_str() : "no context");
    return 101;
  }

  webview::Context framework = ToFrameworkContext(std::move(*context).Value());
  // The switches as the environment now holds them (the shell's, after any
  // the user set): WebKitGTK reads no such variable, the layer maps them.
  if (const char* switches = std::getenv(kBrowserArgsVariable))
    framework.browser_arguments = switches;
  auto app = builder.Build(std::move(framework));
  // A running shell took this launch: nothing more to do here.
  if (!app && builder.HandedOver()) return 0;
  if (!app) {
    std::fprintf(stderr, "error while building Ondrik Desktop: %s\n", app.ErrorText().c_str());
    return 1;
  }
  InstallWorkerCommands(*table, **app);
  InstallDownloadCommands(*table);
  InstallChromeCommand(*table, (*app)->Chrome());
  const int status = (*app)->Run(ExitHook);
  // Exchanges still in flight are cancelled: a peer that never answers does
  // not hold up the exit, and no completion outlives the async runtime.
  StopSharedHttpIo();
  return status;
}

}  // namespace ondrik::shell
