// The bodies of the page commands `runtime_status`, `worker_sidecar_status`
// and `local_cap_invoke`, put into the dispatcher table.
#ifndef ONDRIK_SHELL_COMMANDS_LOCAL_CAP_COMMANDS_H_
#define ONDRIK_SHELL_COMMANDS_LOCAL_CAP_COMMANDS_H_

#include <functional>
#include <memory>

#include "commands/dispatch.h"
#include "commands/http_io.h"
#include "services/worker_sidecar.h"

namespace ondrik::webview {
class App;
}  // namespace ondrik::webview

namespace ondrik::shell {

struct WorkerCommandEnv {
  WorkerSettings settings;
  webview::Executor* executor = nullptr;     // the stub's timers
  EventSink emit;                            // "local-cap:progress"
  std::shared_ptr<WorkerStatusStore> store;  // null: the process's store
  std::function<bool()> port_open;           // empty: worker_port_open(settings)
  HttpIo* io = nullptr;                      // the exchanges' I/O thread; null: SharedHttpIo()
};

// The declarations of `runtime_status`, `worker_sidecar_status` and
// `local_cap_invoke` (name, run mode, arguments); their bodies come with
// InstallWorkerCommands.
CommandEntry RuntimeStatusCommand();
CommandEntry WorkerSidecarStatusCommand();
CommandEntry LocalCapInvokeCommand();

void InstallWorkerCommands(CommandTable& table, WorkerCommandEnv env);

// With the application's async runtime and events and the default settings.
void InstallWorkerCommands(CommandTable& table, webview::App& app);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_LOCAL_CAP_COMMANDS_H_
