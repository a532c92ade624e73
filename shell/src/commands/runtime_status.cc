#include "commands/runtime_status.h"

#include "commands/local_cap_http.h"

namespace ondrik::shell {

namespace {

nlohmann::json FetchHealth(const WorkerSettings& settings) {
  WorkerHttpRequest request;
  request.host = settings.host;
  request.port = settings.port;
  request.method = "GET";
  request.path = "/health";
  request.limit = settings.health_timeout;
  WorkerHttpAnswer answer = WorkerHttpExchange(request);
  if (!answer.answered) return nullptr;
  // Whatever the status: a JSON body is the worker's word on its health.
  nlohmann::json health = nlohmann::json::parse(answer.body, nullptr, false);
  return health.is_discarded() ? nlohmann::json() : health;
}

}  // namespace

nlohmann::json runtime_status(const RuntimeStatusEnv& env) {
  auto probe = [&] { return env.port_open ? env.port_open() : worker_port_open(env.settings); };
  const WorkerSidecarStatus sidecar = (env.store ? env.store : GetWorkerStatusStore())->Snapshot();
  nlohmann::json health;
  if (probe()) health = FetchHealth(env.settings);
  const bool edge = probe();
  const bool ready = sidecar.ready || probe();
  return nlohmann::json{
      {"health", health},
      {"mode", edge ? "worker_edge" : "m0_stub"},
      {"ready", ready},
      {"sidecar", nlohmann::json(ToJson(sidecar))},
      {"workerBase", env.settings.WorkerBase()},
  };
}

}  // namespace ondrik::shell
