#include "services/worker_sidecar_state.h"

namespace ondrik::shell {

void WorkerSidecar::hold(Stopper stop) {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = std::move(stop);
}

WorkerSidecar::Stopper WorkerSidecar::take() {
  std::lock_guard<std::mutex> lock(mu_);
  Stopper out = std::move(stop_);
  stop_ = nullptr;
  return out;
}

void stop_worker_sidecar(WorkerSidecar& state) {
  // Run outside the state's lock: stopping waits for the child.
  if (WorkerSidecar::Stopper stop = state.take()) stop();
}

}  // namespace ondrik::shell
