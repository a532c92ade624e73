/*
 * Declares three page commands and binds their bodies to the dispatcher table. The declarations
 * carry no body; InstallWorkerCommands looks each one up by its declared name and sets a deferred
 * body, which starts the work and answers through the responder when the callback comes.
 */
#include "commands/local_cap_commands.h"

#include <optional>
#include <string>

#include "commands/local_cap_invoke.h"
#include "commands/runtime_status.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {

namespace {

constexpr const char* kCapabilityIdArg = "capabilityId";
constexpr const char* kParamsArg = "params";
// Not in the page's contract of old: a request id that the progress events
// carry, so that a listener can tell concurrent runs apart.
constexpr const char* kRequestIdArg = "requestId";

}  // namespace

CommandEntry RuntimeStatusCommand() { return {"runtime_status", RunMode::kAsync, {}, nullptr}; }

CommandEntry WorkerSidecarStatusCommand() {
  return {"worker_sidecar_status", RunMode::kAsync, {}, nullptr};
}

CommandEntry LocalCapInvokeCommand() {
  return {"local_cap_invoke",
          RunMode::kAsync,
          {{kCapabilityIdArg, ArgKind::kString},
           {kParamsArg, ArgKind::kObject},
           {kRequestIdArg, ArgKind::kOptionalString}},
          nullptr};
}

void InstallWorkerCommands(CommandTable& table, WorkerCommandEnv env) {
  RuntimeStatusEnv status_env{env.settings, env.store, env.port_open, env.io, env.executor};
  DeferredBody status = [status_env](const CommandArgs&, webview::Responder responder) {
    auto owned = std::make_shared<webview::Responder>(std::move(responder));
    runtime_status(status_env, [owned](nlohmann::json answer) { owned->Resolve(answer); });
  };
  table.SetDeferredBody(RuntimeStatusCommand().name, status);
  // Both status commands share one body, so they give the same answer.
  table.SetDeferredBody(WorkerSidecarStatusCommand().name, status);

  // Filled by position: the order must follow LocalCapEnv's members.
  LocalCapEnv cap_env{env.settings, env.executor, env.emit, env.port_open, env.io};
  table.SetDeferredBody(LocalCapInvokeCommand().name, [cap_env](const CommandArgs& args,
                                                                webview::Responder responder) {
    // LocalCapDone is a std::function and needs a copyable callable; the shared_ptr provides that
    // and keeps the responder alive until the result arrives, perhaps on another thread.
    auto owned = std::make_shared<webview::Responder>(std::move(responder));
    local_cap_invoke(cap_env, args.Text(kCapabilityIdArg), args.Value(kParamsArg),
                     args.OptionalText(kRequestIdArg),
                     [owned](LocalCapResult result) { owned->ResolveOrdered(ToJson(result)); });
  });
}

void InstallWorkerCommands(CommandTable& table, webview::App& app) {
  // store, port_open and io stay empty, which selects the process's store, the real port probe and
  // SharedHttpIo().
  WorkerCommandEnv env;
  env.executor = &app.GetExecutor();
  env.emit = AppEventSink(app);
  InstallWorkerCommands(table, std::move(env));
}

}  // namespace ondrik::shell
