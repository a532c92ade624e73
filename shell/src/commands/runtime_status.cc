#include "commands/runtime_status.h"

#include <utility>

#include "commands/local_cap_http.h"

namespace ondrik::shell {

namespace {

WorkerHttpRequest HealthRequest(const WorkerSettings& settings) {
  WorkerHttpRequest request;
  request.host = settings.host;
  request.port = settings.port;
  request.method = "GET";
  request.path = "/health";
  request.limit = settings.health_timeout;
  return request;
}

nlohmann::json ReadHealth(const WorkerHttpAnswer& answer) {
  if (!answer.answered) return nullptr;
  // Whatever the status: a JSON body is the worker's word on its health.
  nlohmann::json health = nlohmann::json::parse(answer.body, nullptr, false);
  return health.is_discarded() ? nlohmann::json() : health;
}

bool Probe(const RuntimeStatusEnv& env) {
  return env.port_open ? env.port_open() : worker_port_open(env.settings);
}

// The members after the health request: the second probe (mode) and, when
// the supervisor has not said ready, the third.
nlohmann::json Answer(const RuntimeStatusEnv& env, const WorkerSidecarStatus& sidecar,
                      nlohmann::json health) {
  const bool edge = Probe(env);
  const bool ready = sidecar.ready || Probe(env);
  return nlohmann::json{
      {"health", std::move(health)},
      {"mode", edge ? "worker_edge" : "m0_stub"},
      {"ready", ready},
      {"sidecar", nlohmann::json(ToJson(sidecar))},
      {"workerBase", env.settings.WorkerBase()},
  };
}

WorkerSidecarStatus Snapshot(const RuntimeStatusEnv& env) {
  return (env.store ? env.store : GetWorkerStatusStore())->Snapshot();
}

}  // namespace

nlohmann::json runtime_status(const RuntimeStatusEnv& env) {
  const WorkerSidecarStatus sidecar = Snapshot(env);
  nlohmann::json health;
  if (Probe(env)) health = ReadHealth(WorkerHttpExchange(HealthRequest(env.settings)));
  return Answer(env, sidecar, std::move(health));
}

void runtime_status(const RuntimeStatusEnv& env, std::function<void(nlohmann::json)> done) {
  const WorkerSidecarStatus sidecar = Snapshot(env);
  if (!Probe(env)) return done(Answer(env, sidecar, nullptr));
  HttpIo& io = env.io != nullptr ? *env.io : SharedHttpIo();
  WorkerHttpExchange(
      io, HealthRequest(env.settings),
      [env, sidecar, done = std::move(done)](WorkerHttpAnswer answer) {
        nlohmann::json health = ReadHealth(answer);
        // The later probes are blocking connects: they run on
        // the async runtime, not on the I/O thread.
        if (env.executor == nullptr) return done(Answer(env, sidecar, health));
        env.executor->Spawn([env, sidecar, health, done] { done(Answer(env, sidecar, health)); });
      });
}

}  // namespace ondrik::shell
