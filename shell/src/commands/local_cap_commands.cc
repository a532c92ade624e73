#include "commands/local_cap_commands.h"

#include <optional>
#include <string>

#include "commands/local_cap_invoke.h"
#include "commands/runtime_status.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {

void install_worker_commands(CommandTable& table, WorkerCommandEnv env) {
  RuntimeStatusEnv status_env{env.settings, env.store, env.port_open};
  CommandBody status = [status_env](const CommandArgs&) -> webview::Expected<nlohmann::json> {
    return runtime_status(status_env);
  };
  table.set_body("runtime_status", status);
  table.set_body("worker_sidecar_status", status);

  LocalCapEnv cap_env{env.settings, env.executor, env.emit, env.port_open};
  table.set_deferred_body("local_cap_invoke", [cap_env](const CommandArgs& args, webview::Responder responder) {
    // Arguments in table order: capabilityId, params, requestId (or null).
    const std::string id = args.values.at(0).get<std::string>();
    const nlohmann::json& params = args.values.at(1);
    std::optional<std::string> request_id;
    if (args.values.at(2).is_string()) request_id = args.values.at(2).get<std::string>();
    auto owned = std::make_shared<webview::Responder>(std::move(responder));
    local_cap_invoke(cap_env, id, params, request_id,
                     [owned](LocalCapResult result) { owned->resolve_ordered(to_json(result)); });
  });
}

void install_worker_commands(CommandTable& table, webview::App& app) {
  WorkerCommandEnv env;
  env.executor = &app.executor();
  env.emit = app_event_sink(app);
  install_worker_commands(table, std::move(env));
}

}  // namespace ondrik::shell
