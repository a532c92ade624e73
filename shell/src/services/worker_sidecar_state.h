// The managed state that holds the worker child process. Start-up registers
// it empty; the worker supervisor puts its child here and the exit hook takes
// it out again to stop it.
#ifndef ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_STATE_H_
#define ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_STATE_H_

#include <functional>
#include <mutex>

namespace ondrik::shell {

class WorkerSidecar {
 public:
  using Stopper = std::function<void()>;

  // Keeps the action that kills the child, waits for it and releases it.
  void hold(Stopper stop);
  // Takes the held action out (empty when no child is held).
  Stopper take();

 private:
  std::mutex mu_;
  Stopper stop_;
};

// The exit hook's action: takes the child out of the state and stops it.
void stop_worker_sidecar(WorkerSidecar& state);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_STATE_H_
