// The runtime status routine behind the page commands `runtime_status` and
// `worker_sidecar_status`: whether the worker's port answers now, what the
// supervisor last reported and what the worker says about its own health.
#ifndef ONDRIK_SHELL_COMMANDS_RUNTIME_STATUS_H_
#define ONDRIK_SHELL_COMMANDS_RUNTIME_STATUS_H_

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "commands/http_io.h"
#include "ondrik/webview/executor.h"
#include "services/worker_sidecar.h"

namespace ondrik::shell {

struct RuntimeStatusEnv {
  WorkerSettings settings;
  std::shared_ptr<WorkerStatusStore> store;  // null: the process's store
  std::function<bool()> port_open;           // empty: worker_port_open(settings)
  HttpIo* io = nullptr;                      // the health request's; null: SharedHttpIo()
  webview::Executor* executor = nullptr;     // the later probes'; null: the I/O thread
};

// {health, mode, ready, sidecar, workerBase}, keys sorted. Never fails: a
// worker that is down, a failed or late health request and a body that is
// not JSON all give health null. Each member is probed on its own, so one
// answer can mix moments.
// On the calling thread (the health request included).
nlohmann::json runtime_status(const RuntimeStatusEnv& env);

// The same answer with the health request on env.io's I/O thread: the port
// probes block the calling thread, the health request holds no thread.
// `done` is called exactly once, from the calling thread or the I/O thread.
void runtime_status(const RuntimeStatusEnv& env, std::function<void(nlohmann::json)> done);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_RUNTIME_STATUS_H_
