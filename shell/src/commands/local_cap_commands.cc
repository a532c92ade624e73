#include "commands/local_cap_commands.h"

#include <optional>
#include <string>

#include "commands/local_cap_invoke.h"
#include "commands/runtime_status.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {

void InstallWorkerCommands(CommandTable& table, WorkerCommandEnv env) {
  RuntimeStatusEnv status_env{env.settings, env.store, env.port_open, env.io, env.executor};
  DeferredBody status = [status_env](const CommandArgs&, webview::Responder responder) {
    auto owned = std::make_shared<webview::Responder>(std::move(responder));
    runtime_status(status_env, [owned](nlohmann::json answer) { owned->Resolve(answer); });
  };
  table.SetDeferredBody("runtime_status", status);
  table.SetDeferredBody("worker_sidecar_status", status);

  LocalCapEnv cap_env{env.settings, env.executor, env.emit, env.port_open, env.io};
  table.SetDeferredBody(
      "local_cap_invoke", [cap_env](const CommandArgs& args, webview::Responder responder) {
        auto owned = std::make_shared<webview::Responder>(std::move(responder));
        local_cap_invoke(cap_env, args.Text("capabilityId"), args.Value("params"),
                         args.OptionalText("requestId"),
                         [owned](LocalCapResult result) { owned->ResolveOrdered(ToJson(result)); });
      });
}

void InstallWorkerCommands(CommandTable& table, webview::App& app) {
  WorkerCommandEnv env;
  env.executor = &app.GetExecutor();
  env.emit = AppEventSink(app);
  InstallWorkerCommands(table, std::move(env));
}

}  // namespace ondrik::shell
