#include "commands/local_cap_commands.h"

#include <optional>
#include <string>

#include "commands/local_cap_invoke.h"
#include "commands/runtime_status.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {

void InstallWorkerCommands(CommandTable& table, WorkerCommandEnv env) {
  RuntimeStatusEnv status_env{env.settings, env.store, env.port_open};
  CommandBody status = [status_env](const CommandArgs&) -> webview::Expected<nlohmann::json> {
    return runtime_status(status_env);
  };
  table.SetBody("runtime_status", status);
  table.SetBody("worker_sidecar_status", status);

  LocalCapEnv cap_env{env.settings, env.executor, env.emit, env.port_open};
  table.SetDeferredBody(
      "local_cap_invoke", [cap_env](const CommandArgs& args, webview::Responder responder) {
        // Arguments in table order: capabilityId, params, requestId (or null).
        const std::string id = args.values.at(0).get<std::string>();
        const nlohmann::json& params = args.values.at(1);
        std::optional<std::string> request_id;
        if (args.values.at(2).is_string()) request_id = args.values.at(2).get<std::string>();
        auto owned = std::make_shared<webview::Responder>(std::move(responder));
        local_cap_invoke(cap_env, id, params, request_id,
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
