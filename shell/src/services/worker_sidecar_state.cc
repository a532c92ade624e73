/*
 * Passes a stop action from the supervisor to the exit hook and shuts the event path at exit. Stop
 * actions run after the lock is released.
 */
#include "services/worker_sidecar_state.h"

namespace ondrik::shell {

bool WorkerSidecar::Hold(Stopper stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      stop_ = std::move(stop);
      return true;
    }
  }
  if (stop) stop();
  return false;
}

WorkerSidecar::Stopper WorkerSidecar::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  Stopper out = std::move(stop_);
  stop_ = nullptr;
  return out;
}

WorkerSidecar::Stopper WorkerSidecar::Close() {
  {
    std::lock_guard<std::mutex> lock(emit_mu_);
    emit_closed_ = true;
  }
  // A child handed in between the two locked sections is still taken here.
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  Stopper out = std::move(stop_);
  stop_ = nullptr;
  return out;
}

bool WorkerSidecar::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool WorkerSidecar::EmitIfOpen(const std::function<void()>& emit) {
  std::lock_guard<std::mutex> lock(emit_mu_);
  if (emit_closed_) return false;
  // Runs under emit_mu_, so Close waits for it; emit must not call Close or EmitIfOpen, since the
  // mutex is not recursive.
  emit();
  return true;
}

void stop_worker_sidecar(WorkerSidecar& state) {
  // Run outside the state's lock: stopping waits for the child.
  if (WorkerSidecar::Stopper stop = state.Close()) stop();
}

void StopHeldWorker(WorkerSidecar& state) {
  if (WorkerSidecar::Stopper stop = state.Take()) stop();
}

}  // namespace ondrik::shell
