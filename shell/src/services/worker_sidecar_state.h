// The managed state that holds the worker child process. Start-up registers
// it empty; the worker supervisor puts its child here and the exit hook takes
// it out again to stop it.
//
// The state also closes the shell's event path for the worker's threads when
// the shell exits: after Close() no event is emitted any more, and a child
// handed in afterwards is stopped at once instead of outliving the shell.
#ifndef ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_STATE_H_
#define ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_STATE_H_

#include <functional>
#include <mutex>

namespace ondrik::shell {

class WorkerSidecar {
 public:
  using Stopper = std::function<void()>;

  // Keeps the action that kills the child, waits for it and releases it.
  // Once the state is closed the action is not kept but run at once (outside
  // the lock), and hold returns false.
  bool Hold(Stopper stop);
  // Takes the held action out (empty when no child is held).
  Stopper Take();

  // Marks the shell as exiting: waits for an emission in progress, then
  // refuses further ones and further children. Returns the held action.
  Stopper Close();
  bool Closed() const;

  // Runs `emit` unless the state is closed; false when it was not run. The
  // emission lock is its own, never held together with the child's.
  bool EmitIfOpen(const std::function<void()>& emit);

 private:
  mutable std::mutex mu_;
  Stopper stop_;
  bool closed_ = false;
  std::mutex emit_mu_;
  bool emit_closed_ = false;
};

// The exit hook's action: closes the state, takes the child out and stops it.
void stop_worker_sidecar(WorkerSidecar& state);

// The supervisor's clearing step: stops a child held from an earlier start
// and leaves the state open.
void StopHeldWorker(WorkerSidecar& state);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SERVICES_WORKER_SIDECAR_STATE_H_
