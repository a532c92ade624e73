// Generation and streaming on a leased model with a per-request watchdog.
//
// The watchdog is one thread per call. It turns a caller cancellation, the
// request's deadline or the runtime's default time-out into the one cancel
// flag that the engine watches, and the outcome is mapped back to a
// caller-facing error. The call always stops and joins it before
// returning, so no watchdog outlives its call.
//
// LlmRuntime::Generate and LlmRuntime::Stream run the two functions below
// with the platform's thread start; tests pass another starter to reach the
// path where no thread can be created.
#ifndef VEXA_MODULES_LLM_SRC_LLM_RUNTIME_GENERATE_H_
#define VEXA_MODULES_LLM_SRC_LLM_RUNTIME_GENERATE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

class InferenceWatchdog {
 public:
  // Runs `body` on a new thread; throws std::system_error when the
  // platform cannot create one.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // The starter used outside tests: a plain std::thread.
  static std::thread StartThread(std::function<void()> body);

  // `limit_ms` 0 means no time limit, except that a deadline (is_deadline)
  // with nothing left fires at once. `caller_token` must outlive the
  // watchdog.
  InferenceWatchdog(int64_t limit_ms, const CancelToken& caller_token, bool is_deadline);
  // Stops and joins the thread if that has not happened yet.
  ~InferenceWatchdog();

  InferenceWatchdog(const InferenceWatchdog&) = delete;
  InferenceWatchdog& operator=(const InferenceWatchdog&) = delete;

  // Starts the polling thread. "watchdog thread start failed" (code 11,
  // retryable) when it cannot be created; the engine must not run then.
  LlmError Start(const ThreadStarter& starter);
  // Ends the loop and joins the thread. Safe to call more than once.
  void Stop();

  // The token to hand to the engine: only its second reference is set, to
  // the watchdog's cancel flag.
  CancelToken& engine_token() { return engine_token_; }
  const CancelToken& engine_token() const { return engine_token_; }

  bool is_deadline() const { return is_deadline_; }
  // The time limit or the deadline was reached.
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  // The caller's token was found cancelled.
  bool caller_cancelled() const { return caller_cancelled_.load(std::memory_order_acquire); }

 private:
  void Loop();
  // Sets `reason`, then the engine's cancel flag.
  void Fire(std::atomic<bool>& reason);

  const int64_t limit_ms_;
  const CancelToken& caller_token_;
  const bool is_deadline_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> fired_{false};
  std::atomic<bool> caller_cancelled_{false};
  std::atomic<bool> stop_{false};
  CancelToken engine_token_;

  // Lets Stop wake the loop between its 5 ms polls.
  std::mutex mu_;
  std::condition_variable wake_;
  std::thread thread_;
};

// The caller-facing error of a run, from the engine's error and the
// watchdog's flags as they stand now.
LlmError MapWatchdogOutcome(const InferenceWatchdog& watchdog, const LlmError& engine_error);

// Success, or "request deadline already passed" (code 8) when the request
// has a deadline with less than 1 ms left on the wall clock.
LlmError CheckRequestDeadline(const LlmRequest& request);

LlmStatusOr<LlmResult> GenerateWithWatchdog(const LlmRuntimeConfig& config,
                                            const IModelManager& models, const ModelLease& lease,
                                            const LlmRequest& request, CancelToken& token,
                                            const InferenceWatchdog::ThreadStarter& starter);

LlmError StreamWithWatchdog(const LlmRuntimeConfig& config, const IModelManager& models,
                            const ModelLease& lease, const LlmRequest& request,
                            ILlmStreamSink& sink, CancelToken& token,
                            const InferenceWatchdog::ThreadStarter& starter);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLM_RUNTIME_GENERATE_H_
