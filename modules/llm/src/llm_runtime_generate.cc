// Generation and streaming of LlmRuntime, and the per-request watchdog.
#include "src/llm_runtime_generate.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "src/llm_runtime.h"

namespace vexa::modules::llm {

namespace {

constexpr auto kWatchdogPoll = std::chrono::milliseconds(5);

LlmError Error(LlmErrorCode code, const char* message, bool retryable) {
  return LlmError::Make(code, message, retryable);
}

// Wall-clock time, because a request's deadline_ms is an absolute time in milliseconds since the
// epoch. The watchdog itself measures elapsed time on the steady clock, which clock adjustments do
// not move.
int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time limit of one run, computed after the checks so that their time
// counts against a deadline.
struct TimeLimit {
  // Zero means no limit, unless is_deadline is set: then it means the time is already up.
  int64_t limit_ms = 0;
  bool is_deadline = false;
};

// A request deadline replaces the configured default, even when it allows more time. A deadline of
// 10500 at time 10200 leaves 300 ms. With neither set the limit is 0, and the watchdog only
// watches for the caller's cancellation.
TimeLimit ComputeTimeLimit(const LlmRuntimeConfig& config, const LlmRequest& request) {
  TimeLimit limit;
  if (request.deadline_ms >= 1) {
    const int64_t left = request.deadline_ms - WallNowMs();
    limit.limit_ms = left > 0 ? left : 0;
    limit.is_deadline = true;
  } else if (config.default_timeout_ms >= 1) {
    limit.limit_ms = config.default_timeout_ms;
  }
  return limit;
}

// What every run needs from the registry before the engine is called.
struct RunTarget {
  ModelManifest manifest;
  // Shared ownership keeps the engine alive for the whole run.
  std::shared_ptr<IInferenceEngine> engine;
};

// Steps shared by both operations after the enabled and token tests: the
// deadline, the manifest and the engine.
LlmError ResolveTarget(const IModelManager& models, const ModelLease& lease,
                       const LlmRequest& request, RunTarget* target) {
  LlmError deadline = CheckRequestDeadline(request);
  if (!deadline.ok()) return deadline;
  LlmStatusOr<ModelManifest> manifest = models.GetManifest(lease.model_id, lease.version);
  if (!manifest.ok()) return std::move(manifest.error);
  target->engine = models.EngineFor(lease);
  if (!target->engine) {
    return Error(LlmErrorCode::INTERNAL, "no engine for lease", false);
  }
  target->manifest = std::move(manifest.value);
  return LlmError();
}

// A passed deadline is not retryable, since the same request would fail CheckRequestDeadline
// again; a timeout from the configured default is retryable.
LlmError TimeLimitError(const InferenceWatchdog& watchdog) {
  if (watchdog.is_deadline()) {
    return Error(LlmErrorCode::DEADLINE_EXCEEDED, "request deadline exceeded", false);
  }
  return Error(LlmErrorCode::TIMEOUT, "model inference timeout", true);
}

}  // namespace

// The starter normally passed to Start. It is a parameter there so that a caller can supply
// another way to start the thread, including one that fails.
std::thread InferenceWatchdog::StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

InferenceWatchdog::InferenceWatchdog(int64_t limit_ms, const CancelToken& caller_token,
                                     bool is_deadline)
    : limit_ms_(limit_ms), caller_token_(caller_token), is_deadline_(is_deadline) {
  // Links the engine's token to this object's own cancel_, which is how Fire reaches the engine.
  // The token holds a pointer into the watchdog, so the watchdog must outlive the engine call.
  engine_token_.flags[1] = &cancel_;
}

// Joins on every way out, including an exception from the engine; destroying a std::thread that is
// still joinable would terminate the process.
InferenceWatchdog::~InferenceWatchdog() { Stop(); }

LlmError InferenceWatchdog::Start(const ThreadStarter& starter) {
  // std::thread reports a failed start by throwing std::system_error; it becomes a retryable error
  // here, and the engine is then not called.
  try {
    thread_ = starter([this] { Loop(); });
  } catch (const std::system_error&) {
    return Error(LlmErrorCode::INTERNAL, "watchdog thread start failed", true);
  }
  return LlmError();
}

// May be called twice, as happens when a run stops the watchdog and the destructor follows: the
// second call finds nothing to join.
void InferenceWatchdog::Stop() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the loop's test and its
    // wait, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The reason is stored before cancel_, so that once the engine has seen the cancellation and
// returned, MapWatchdogOutcome can tell why it happened.
void InferenceWatchdog::Fire(std::atomic<bool>& reason) {
  reason.store(true, std::memory_order_release);
  cancel_.store(true, std::memory_order_release);
}

// Holds mu_ except while waiting. Each pass tests stop, then the caller's token, then the time, so
// a caller's cancellation wins over a limit reached in the same pass. The loop ends after firing,
// so it sets at most one reason.
void InferenceWatchdog::Loop() {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(limit_ms_);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (stop_.load(std::memory_order_acquire)) return;
    if (caller_token_.IsCancelled()) return Fire(caller_cancelled_);
    if (limit_ms_ > 0 && std::chrono::steady_clock::now() - start >= limit) {
      return Fire(fired_);
    }
    // Handles a deadline that passed between CheckRequestDeadline and ComputeTimeLimit; the test
    // above skips a limit of 0.
    if (is_deadline_ && limit_ms_ < 1) return Fire(fired_);
    // A poll every 5 ms; Stop wakes the wait early so that a finished call
    // does not wait for the next poll to join.
    wake_.wait_for(lock, kWatchdogPoll, [this] { return stop_.load(std::memory_order_acquire); });
  }
}

// Turns the engine's answer into the caller's. CANCELLED becomes a deadline or timeout error if
// the time limit caused it; other engine errors pass unchanged, even after the limit fired.
LlmError MapWatchdogOutcome(const InferenceWatchdog& watchdog, const LlmError& engine_error) {
  if (!engine_error.ok()) {
    if (engine_error.code == LlmErrorCode::CANCELLED && watchdog.fired()) {
      return TimeLimitError(watchdog);
    }
    return engine_error;
  }
  // An engine that ignored the cancellation and reported success still counts as too late, and its
  // result is dropped.
  if (watchdog.fired()) return TimeLimitError(watchdog);
  if (watchdog.caller_cancelled() || watchdog.engine_token().IsCancelled()) {
    return Error(LlmErrorCode::CANCELLED, "cancelled", false);
  }
  return LlmError();
}

LlmError CheckRequestDeadline(const LlmRequest& request) {
  // A deadline of zero or less means none. At time 5000 a deadline of 5000 leaves 0 ms and is
  // refused, while 5001 leaves 1 ms and passes.
  if (request.deadline_ms > 0 && request.deadline_ms - WallNowMs() < 1) {
    return Error(LlmErrorCode::DEADLINE_EXCEEDED, "request deadline already passed", false);
  }
  return LlmError();
}

// Checks that need no thread come first, then the watchdog starts, and only then is the engine
// called, so the engine never runs unwatched.
LlmStatusOr<LlmResult> GenerateWithWatchdog(const LlmRuntimeConfig& config,
                                            const IModelManager& models, const ModelLease& lease,
                                            const LlmRequest& request, CancelToken& token,
                                            const InferenceWatchdog::ThreadStarter& starter) {
  using Result = LlmStatusOr<LlmResult>;
  if (!config.enabled) {
    return Result::Fail(Error(LlmErrorCode::UNAVAILABLE, "llm_runtime disabled", false));
  }
  if (token.IsCancelled()) {
    return Result::Fail(Error(LlmErrorCode::CANCELLED, "cancelled before generate", false));
  }
  RunTarget target;
  LlmError resolved = ResolveTarget(models, lease, request, &target);
  if (!resolved.ok()) return Result::Fail(std::move(resolved));

  const TimeLimit limit = ComputeTimeLimit(config, request);
  InferenceWatchdog watchdog(limit.limit_ms, token, limit.is_deadline);
  LlmError started = watchdog.Start(starter);
  if (!started.ok()) return Result::Fail(std::move(started));

  Result result = target.engine->Generate(target.manifest, request, watchdog.engine_token());
  // Mapped before Stop, so a limit reached after this point no longer changes the answer.
  LlmError mapped = MapWatchdogOutcome(watchdog, result.error);
  watchdog.Stop();
  if (!mapped.ok()) return Result::Fail(std::move(mapped));
  return result;
}

// Takes the same steps as GenerateWithWatchdog. The disabled and already-cancelled refusals are
// only returned, while a failed target or watchdog start is also reported to the sink.
LlmError StreamWithWatchdog(const LlmRuntimeConfig& config, const IModelManager& models,
                            const ModelLease& lease, const LlmRequest& request,
                            ILlmStreamSink& sink, CancelToken& token,
                            const InferenceWatchdog::ThreadStarter& starter) {
  if (!config.enabled) {
    return Error(LlmErrorCode::UNAVAILABLE, "llm_runtime disabled", false);
  }
  if (token.IsCancelled()) {
    return Error(LlmErrorCode::CANCELLED, "cancelled before stream", false);
  }
  RunTarget target;
  LlmError resolved = ResolveTarget(models, lease, request, &target);
  if (!resolved.ok()) {
    sink.OnError(resolved);
    return resolved;
  }

  const TimeLimit limit = ComputeTimeLimit(config, request);
  InferenceWatchdog watchdog(limit.limit_ms, token, limit.is_deadline);
  LlmError started = watchdog.Start(starter);
  if (!started.ok()) {
    sink.OnError(started);
    return started;
  }

  // From here on only the engine reports to the sink; the mapped answer is
  // not reported to it again.
  const LlmError engine_error =
      target.engine->Stream(target.manifest, request, sink, watchdog.engine_token());
  LlmError mapped = MapWatchdogOutcome(watchdog, engine_error);
  watchdog.Stop();
  return mapped;
}

LlmStatusOr<LlmResult> LlmRuntime::Generate(const ModelLease& lease, const LlmRequest& request,
                                            CancelToken& token) {
  // Takes no runtime mutex, so a long generation does not hold up Acquire, Release or Health.
  return GenerateWithWatchdog(config_, *models_, lease, request, token,
                              &InferenceWatchdog::StartThread);
}

LlmError LlmRuntime::Stream(const ModelLease& lease, const LlmRequest& request,
                            ILlmStreamSink& sink, CancelToken& token) {
  return StreamWithWatchdog(config_, *models_, lease, request, sink, token,
                            &InferenceWatchdog::StartThread);
}

}  // namespace vexa::modules::llm
