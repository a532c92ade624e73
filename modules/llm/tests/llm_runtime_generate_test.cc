/*
 * Exercises Generate and Stream of LlmRuntime, from refusal before the engine, through the run, to
 * the error the caller receives. Harness builds a runtime over one engine, takes a lease and wires
 * a cancel flag into a token; most tests pass that lease and token to the runtime. During a run a
 * watchdog carries the time limit or the caller's cancellation to the engine's token, and
 * MapWatchdogOutcome turns the engine's answer into the final error. The fake engine serves the
 * timing tests, ScriptedEngine those that need an exact answer or a call count.
 */
#include "src/llm_runtime_generate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "src/llm_runtime.h"
#include "tests/recording_sink.h"
#include "vexa/modules/llm/fake_engine.h"
#include "vexa/modules/llm/stream_pipeline.h"

namespace vexa::modules::llm {
namespace {

using testing::RecordingSink;
using Kind = RecordingSink::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Request deadlines are wall-clock milliseconds, so they must be built from system_clock. Elapsed
// times in the tests use steady_clock instead, which a clock adjustment cannot move.
int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both admission limits are set well above the single lease that Harness takes, so they never
// decide a result here. A default timeout of 0 sets no time limit.
LlmRuntimeConfig Config(int64_t default_timeout_ms = 0) {
  LlmRuntimeConfig config;
  config.enabled = true;
  config.max_in_flight = 64;
  config.max_in_flight_per_caller = 64;
  config.default_timeout_ms = default_timeout_ms;
  return config;
}

LlmMessage Message(const std::string& role, const std::string& content) {
  LlmMessage message;
  message.role = role;
  message.content = content;
  return message;
}

LlmRequest Request(const std::string& user, std::map<std::string, std::string> options = {}) {
  LlmRequest request;
  request.messages.push_back(Message("user", user));
  request.options = std::move(options);
  return request;
}

// An engine that, unless told to answer at once, waits for its token and
// then answers `on_cancel`. Counts its calls.
class ScriptedEngine : public IInferenceEngine {
 public:
  // With wait_for_cancel false, on_cancel is never returned: a run succeeds at once, and the
  // engine serves as a call counter for tests in which it must not be reached.
  ScriptedEngine(bool wait_for_cancel, LlmError on_cancel)
      : wait_(wait_for_cancel), on_cancel_(std::move(on_cancel)) {}

  std::atomic<int> calls{0};

  EngineInfo Info() const override { return {"Scripted", 0, 3, "test"}; }
  LlmError Health() const override { return {}; }
  EngineResourceUsage ResourceUsage() const override { return {}; }
  LlmError Load(const ModelManifest&) override { return {}; }
  LlmError Unload(const std::string&, const std::string&) override { return {}; }
  LlmStatusOr<LlmResult> Generate(const ModelManifest&, const LlmRequest&,
                                  CancelToken& token) override {
    LlmStatusOr<LlmResult> out;
    out.error = Run(token);
    // The text is set even when Run fails. A test that then finds an empty text has shown that the
    // runtime dropped the engine's value.
    out.value.text = "engine text";
    return out;
  }
  LlmError Stream(const ModelManifest&, const LlmRequest&, ILlmStreamSink& sink,
                  CancelToken& token) override {
    // This is the one sink call the engine makes, so an error recorded by the sink must come from
    // the runtime.
    sink.OnStarted("scripted", "v1");
    return Run(token);
  }

 private:
  LlmError Run(const CancelToken& token) {
    ++calls;
    if (!wait_) return {};
    // The five second cap keeps a lost cancellation from hanging the tests. on_cancel_ is returned
    // in that case too, so the wait ends but the cause must be read from the other checks.
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!token.IsCancelled() && Clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return on_cancel_;
  }

  const bool wait_;
  const LlmError on_cancel_;
};

// A runtime over a registry whose fake slot holds `engine`.
struct Harness {
  explicit Harness(LlmRuntimeConfig config,
                   std::shared_ptr<IInferenceEngine> engine = CreateFakeEngine())
      : runtime(config, CreateModelManager(std::move(engine), nullptr, nullptr)) {
    // The token stores a pointer to the flag, so the flag must live as long as the token is in
    // use. Keeping both in the harness ensures that for calls made through h.token.
    token.flags[0] = &flag;
    ModelRequest request;
    request.model_id = "fake-chat";
    LlmStatusOr<ModelLease> granted = runtime.Acquire(request);
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. A failed grant therefore leaves a default lease behind and the test goes on.
    EXPECT_TRUE(granted.ok()) << granted.error.message;
    lease = granted.value;
  }

  // Sets the caller's flag after `ms` on another thread.
  void CancelAfter(int ms) {
    // cancelled_at is written before the flag is raised, so it is never later than the moment the
    // runtime could notice the cancel. It is a plain field: read it only after joining canceller.
    // Call this at most once per harness, since assigning over a joinable thread terminates the
    // process.
    canceller = std::thread([this, ms] {
      std::this_thread::sleep_for(milliseconds(ms));
      cancelled_at = Clock::now();
      flag = true;
    });
  }
  ~Harness() {
    // The thread writes members of the harness, so it must end before they are destroyed. Tests
    // that need cancelled_at have already joined it, hence the joinable check.
    if (canceller.joinable()) canceller.join();
  }

  LlmRuntime runtime;
  ModelLease lease;
  std::atomic<bool> flag{false};
  CancelToken token;
  std::thread canceller;
  Clock::time_point cancelled_at;
};

// The retryable flag is part of the contract, not a detail: a time-out is retryable while a passed
// deadline is not, although both stop the engine in the same way.
void ExpectError(const LlmError& error, LlmErrorCode code, const std::string& message,
                 bool retryable) {
  EXPECT_EQ(error.code, code) << error.message;
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.retryable, retryable) << error.message;
  EXPECT_TRUE(error.details.empty());
}

TEST(LlmRuntimeGenerate, GenerateOnTheFakeEngine) {
  Harness h(Config());
  const LlmStatusOr<LlmResult> out = h.runtime.Generate(h.lease, Request("hi"), h.token);
  ASSERT_TRUE(out.ok()) << out.error.message;
  EXPECT_EQ(out.value.text, "[fake] hi");
  EXPECT_EQ(out.value.model_id, "fake-chat");
}

TEST(LlmRuntimeGenerate, DefaultTimeoutStopsALongStream) {
  Harness h(Config(100));
  RecordingSink sink;
  const auto start = Clock::now();
  const LlmError error =
      h.runtime.Stream(h.lease, Request("hi", {{"fake_stream_chunks", "1000"}}), sink, h.token);
  const auto took = Clock::now() - start;
  // The caller and the sink learn different things about one stop. The return value is the mapped
  // TIMEOUT, while the sink sees a normal end, kCompleted with "cancelled" and no tokens, and no
  // error after it.
  ExpectError(error, LlmErrorCode::TIMEOUT, "model inference timeout", true);
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, milliseconds(1000));
  const auto calls = sink.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().kind, Kind::kStarted);
  // Fewer than the 1000 requested chunks shows that the stream was cut short and did not simply
  // finish before the time check.
  EXPECT_LT(sink.CallsOf(Kind::kDelta).size(), 1000u);
  EXPECT_EQ(calls.back().kind, Kind::kCompleted);
  EXPECT_EQ(calls.back().text, "cancelled");
  EXPECT_EQ(calls.back().usage.total_tokens, 0);
  EXPECT_TRUE(sink.CallsOf(Kind::kError).empty());
}

TEST(LlmRuntimeGenerate, CallerCancelDuringStreamPassesTheEngineError) {
  Harness h(Config());
  RecordingSink sink;
  h.CancelAfter(50);
  const LlmError error =
      h.runtime.Stream(h.lease, Request("hi", {{"fake_stream_chunks", "1000"}}), sink, h.token);
  // Taken before the join, so that waiting for the canceller thread is not counted as time the
  // runtime needed to react.
  const auto returned = Clock::now();
  h.canceller.join();
  // The engine's own wording passes through unchanged. Had the engine reported success after the
  // cancel, the mapping would have answered plain "cancelled".
  ExpectError(error, LlmErrorCode::CANCELLED, "stream cancelled", false);
  EXPECT_LT(returned - h.cancelled_at, milliseconds(500));
  EXPECT_TRUE(sink.CallsOf(Kind::kError).empty());
}

TEST(LlmRuntimeGenerate, CallerCancelDuringGenerateDelay) {
  Harness h(Config());
  h.CancelAfter(50);
  const LlmStatusOr<LlmResult> out =
      h.runtime.Generate(h.lease, Request("hi", {{"fake_generate_delay_ms", "2000"}}), h.token);
  const auto returned = Clock::now();
  h.canceller.join();
  ExpectError(out.error, LlmErrorCode::CANCELLED, "cancelled", false);
  EXPECT_EQ(out.value.text, "");
  // The engine was asked to delay for 2000 ms and the cancel comes at about 50. Sitting out the
  // delay would return some 1950 ms after the cancel, so 500 shows that the delay itself is
  // interrupted.
  EXPECT_LT(returned - h.cancelled_at, milliseconds(500));
}

TEST(LlmRuntimeGenerate, DeadlineReachedDuringTheRun) {
  // Two limits apply and the nearer one must win: 50 ms to the deadline against a 5000 ms timeout.
  // The winner also decides the code, so this may not come back as TIMEOUT.
  Harness h(Config(5000));
  LlmRequest request = Request("hi", {{"fake_generate_delay_ms", "2000"}});
  request.deadline_ms = WallMs() + 50;
  const auto start = Clock::now();
  const LlmStatusOr<LlmResult> out = h.runtime.Generate(h.lease, request, h.token);
  const auto took = Clock::now() - start;
  ExpectError(out.error, LlmErrorCode::DEADLINE_EXCEEDED, "request deadline exceeded", false);
  // The bound is below 50 because the deadline is fixed before start is taken, and WallMs cuts off
  // fractions of a millisecond. If 3 ms pass in between, a correct run lasts only about 47 ms.
  EXPECT_GE(took, milliseconds(30));
  EXPECT_LT(took, milliseconds(1000));
}

TEST(LlmRuntimeGenerate, RefusalsBeforeTheEngine) {
  struct Case {
    const char* name;
    bool enabled;
    bool cancelled;
    int64_t deadline_offset_ms;  // 0: no deadline
    const char* model_id;
    bool with_engines;
    LlmErrorCode code;
    const char* generate_message;
    const char* stream_message;
    // Disabled and already cancelled calls leave the sink untouched. In the other three rows it
    // gets exactly one error, with the same code and message as the return value.
    bool sink_told;
  };
  const std::vector<Case> cases = {
      {"disabled", false, false, 0, "fake-chat", true, LlmErrorCode::UNAVAILABLE,
       "llm_runtime disabled", "llm_runtime disabled", false},
      {"cancelled", true, true, 0, "fake-chat", true, LlmErrorCode::CANCELLED,
       "cancelled before generate", "cancelled before stream", false},
      {"past deadline", true, false, -1000, "fake-chat", true, LlmErrorCode::DEADLINE_EXCEEDED,
       "request deadline already passed", "request deadline already passed", true},
      {"unknown model", true, false, 0, "nobody", true, LlmErrorCode::NOT_REGISTERED,
       "model not registered", "model not registered", true},
      {"no engines", true, false, 0, "fake-chat", false, LlmErrorCode::INTERNAL,
       "no engine for lease", "no engine for lease", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This engine answers at once, so a check that wrongly lets a call through shows up as a
    // nonzero count and not as a hang.
    auto engine = std::make_shared<ScriptedEngine>(false, LlmError());
    LlmRuntimeConfig config = Config();
    config.enabled = c.enabled;
    LlmRuntime runtime(config,
                       CreateModelManager(c.with_engines ? engine : nullptr, nullptr, nullptr));
    ModelLease lease;  // Generate and Stream do not check the lease's records
    lease.model_id = c.model_id;
    lease.version = "v1";
    std::atomic<bool> flag{c.cancelled};
    CancelToken token;
    // Harness uses slot 0 and this test slot 2, so a cancel has to be noticed in either place.
    token.flags[2] = &flag;
    LlmRequest request = Request("hi");
    // An offset of -1000 gives a deadline one second in the past. For 0 the field keeps its
    // default, which means no deadline.
    if (c.deadline_offset_ms != 0) {
      request.deadline_ms = WallMs() + c.deadline_offset_ms;
    }

    const LlmStatusOr<LlmResult> out = runtime.Generate(lease, request, token);
    EXPECT_EQ(out.error.code, c.code);
    EXPECT_EQ(out.error.message, c.generate_message);
    EXPECT_FALSE(out.error.retryable);

    RecordingSink sink;
    const LlmError error = runtime.Stream(lease, request, sink, token);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.stream_message);
    if (c.sink_told) {
      // ASSERT is needed because the next lines read element 0, which an empty record would not
      // have.
      ASSERT_EQ(sink.Kinds(), std::vector<Kind>{Kind::kError});
      EXPECT_EQ(sink.Calls()[0].error.message, c.stream_message);
      EXPECT_EQ(sink.Calls()[0].error.code, c.code);
    } else {
      EXPECT_TRUE(sink.Calls().empty());
    }
    EXPECT_EQ(engine->calls, 0);
  }
}

// The outcome mapping, seen through engines that wait for their token.
TEST(LlmRuntimeGenerate, WatchdogOutcomeTable) {
  // The rules behind the rows: an engine error other than CANCELLED always passes. After the time
  // limit, both success and CANCELLED become TIMEOUT. After a caller cancel, success becomes
  // CANCELLED, while the engine's own CANCELLED keeps its message.
  struct Case {
    const char* name;
    LlmError on_cancel;  // the engine's answer once its token is cancelled
    int64_t timeout_ms;
    int cancel_after_ms;  // 0: the caller never cancels
    LlmErrorCode code;
    const char* message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"other error passes when fired",
       LlmError::Make(LlmErrorCode::INTERNAL, "engine broke", false), 30, 0, LlmErrorCode::INTERNAL,
       "engine broke", false},
      {"own cancellation becomes the time-out",
       LlmError::Make(LlmErrorCode::CANCELLED, "engine stop", false), 30, 0, LlmErrorCode::TIMEOUT,
       "model inference timeout", true},
      {"success after the time-out", LlmError(), 30, 0, LlmErrorCode::TIMEOUT,
       "model inference timeout", true},
      {"success after caller cancel", LlmError(), 0, 20, LlmErrorCode::CANCELLED, "cancelled",
       false},
      {"own cancellation after caller cancel",
       LlmError::Make(LlmErrorCode::CANCELLED, "engine stop", false), 0, 20,
       LlmErrorCode::CANCELLED, "engine stop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stream : {false, true}) {
      auto engine = std::make_shared<ScriptedEngine>(true, c.on_cancel);
      // Each call needs a fresh harness, because a flag once raised stays raised and would cancel
      // the next call before its engine ran.
      Harness h(Config(c.timeout_ms), engine);
      if (c.cancel_after_ms > 0) h.CancelAfter(c.cancel_after_ms);
      LlmError error;
      if (stream) {
        RecordingSink sink;
        error = h.runtime.Stream(h.lease, Request("hi"), sink, h.token);
        EXPECT_TRUE(sink.CallsOf(Kind::kError).empty());
      } else {
        LlmStatusOr<LlmResult> out = h.runtime.Generate(h.lease, Request("hi"), h.token);
        error = out.error;
        EXPECT_EQ(out.value.text, "");
      }
      ExpectError(error, c.code, c.message, c.retryable);
      // One call also means that the runtime does not retry by itself when the outcome is marked
      // retryable.
      EXPECT_EQ(engine->calls, 1);
    }
  }
}

// A deadline with nothing left when the watchdog starts fires in its first
// pass, whatever the engine answers then.
TEST(LlmRuntimeGenerate, SpentDeadlineFiresAtOnce) {
  CancelToken caller;
  // A limit of 0 has two meanings, told apart by is_deadline. Here it is the time left until a
  // deadline, so the watchdog fires; in NoLimitWithoutDeadlineOrTimeout the same 0 means no limit.
  InferenceWatchdog watchdog(0, caller, /*is_deadline=*/true);
  ASSERT_TRUE(watchdog.Start(&InferenceWatchdog::StartThread).ok());
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (!watchdog.engine_token().IsCancelled() && Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // The loop leaves as soon as the engine token is cancelled, so the watchdog must have recorded
  // that it fired no later than it cancels that token. Otherwise the outcome could be mapped as if
  // no limit had been reached.
  EXPECT_TRUE(watchdog.fired());
  EXPECT_FALSE(watchdog.caller_cancelled());
  EXPECT_EQ(MapWatchdogOutcome(watchdog, LlmError()).message, "request deadline exceeded");
  EXPECT_EQ(MapWatchdogOutcome(watchdog, LlmError::Make(LlmErrorCode::CANCELLED, "x", false)).code,
            LlmErrorCode::DEADLINE_EXCEEDED);
  watchdog.Stop();
  // Repeating Stop must be harmless, also after the watchdog has fired.
  watchdog.Stop();
}

TEST(LlmRuntimeGenerate, NoLimitWithoutDeadlineOrTimeout) {
  CancelToken caller;
  InferenceWatchdog watchdog(0, caller, /*is_deadline=*/false);
  ASSERT_TRUE(watchdog.Start(&InferenceWatchdog::StartThread).ok());
  // Gives a watchdog that wrongly treats 0 as a spent limit time to fire before the token is read.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(watchdog.engine_token().IsCancelled());
  EXPECT_TRUE(MapWatchdogOutcome(watchdog, LlmError()).ok());
}

TEST(LlmRuntimeGenerate, WatchdogStartFailureRunsNoEngine) {
  auto engine = std::make_shared<ScriptedEngine>(false, LlmError());
  auto models = CreateModelManager(engine, nullptr, nullptr);
  const LlmRuntimeConfig config = Config();
  ModelLease lease;
  lease.model_id = "fake-chat";
  CancelToken token;
  // The explicit return type is required: a body that only throws deduces void, which does not fit
  // a starter returning std::thread. std::system_error is what the std::thread constructor throws
  // when no thread can be created.
  const InferenceWatchdog::ThreadStarter failing = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };

  const LlmStatusOr<LlmResult> out =
      GenerateWithWatchdog(config, *models, lease, Request("hi"), token, failing);
  // INTERNAL but retryable, unlike "no engine for lease", which has the same code and is not. The
  // code alone does not tell a caller whether to try again.
  ExpectError(out.error, LlmErrorCode::INTERNAL, "watchdog thread start failed", true);

  RecordingSink sink;
  const LlmError error =
      StreamWithWatchdog(config, *models, lease, Request("hi"), sink, token, failing);
  ExpectError(error, LlmErrorCode::INTERNAL, "watchdog thread start failed", true);
  ASSERT_EQ(sink.Kinds(), std::vector<Kind>{Kind::kError});
  EXPECT_EQ(sink.Calls()[0].error.message, "watchdog thread start failed");
  EXPECT_EQ(engine->calls, 0);
}

TEST(LlmRuntimeGenerate, ConcurrentGenerateCallsGetTheirOwnEcho) {
  Harness h(Config(5000));
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element without a lock. Growing
  // the vector while they run would move the strings under them.
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      CancelToken token;
      const LlmStatusOr<LlmResult> out = h.runtime.Generate(
          h.lease, Request("caller-" + std::to_string(i), {{"fake_generate_delay_ms", "20"}}),
          token);
      // A failed call stores its error message as the text, so the comparison after the joins
      // prints the reason.
      texts[static_cast<size_t>(i)] = out.ok() ? out.value.text : out.error.message;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(texts[static_cast<size_t>(i)], "[fake] caller-" + std::to_string(i));
  }
}

TEST(LlmRuntimeGenerate, StreamThroughHostSinkIntoPipeline) {
  Harness h(Config(5000));
  std::vector<RuntimeEvent> events;
  // The pipeline is not handed this callback; it reaches it through the scope, which must
  // therefore exist for the whole stream. events is declared first so that it outlives the scope.
  StreamEmitterScope scope([&](const RuntimeEvent& event) { events.push_back(event); });
  StreamPipelineConfig pipeline_config;
  pipeline_config.max_queued_events = 16;
  StreamPipeline pipeline(pipeline_config);
  pipeline.SetContext("a", "b", "c");
  RecordingSink sink(&pipeline);
  // Mixes multi-byte and ASCII characters: wherever the text is split into chunks, the deltas must
  // join to exactly the same bytes.
  const std::string user = "流式 output 测试";

  const LlmError error =
      h.runtime.Stream(h.lease, Request(user, {{"fake_stream_chunk_ms", "1"}}), sink, h.token);
  ASSERT_TRUE(error.ok()) << error.message;

  // The shortest complete stream is STARTED, one DELTA, USAGE and COMPLETED. The check also guards
  // the size() - 2 index below.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().type, RuntimeEventType::STARTED);
  EXPECT_EQ(events.front().model_id, "fake-chat");
  EXPECT_EQ(events[events.size() - 2].type, RuntimeEventType::USAGE);
  EXPECT_EQ(events.back().type, RuntimeEventType::COMPLETED);
  EXPECT_EQ(events.back().finish_reason, "stop");
  std::string text;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, i);
    EXPECT_EQ(events[i].context_c, "c");
    // Selects what lies between STARTED and the closing USAGE and COMPLETED. With 6 events,
    // indexes 1 to 3 must be deltas. Writing i + 2 on the left avoids subtracting from an unsigned
    // size.
    if (i > 0 && i + 2 < events.size()) {
      EXPECT_EQ(events[i].type, RuntimeEventType::DELTA);
      text += events[i].delta;
    }
  }
  EXPECT_EQ(text, "[fake] " + user);
  EXPECT_EQ(pipeline.AccumulatedText(), "[fake] " + user);
  EXPECT_TRUE(pipeline.HasTerminalUsage());
  EXPECT_EQ(pipeline.QueueDepth(), 0u);
  EXPECT_EQ(sink.CallsOf(Kind::kDelta).size(), events.size() - 3);
}

TEST(LlmRuntimeGenerate, LeaseFromBeforeDrainStaysUsable) {
  Harness h(Config());
  // The harness still holds its lease, so the drain has to run into its 20 ms limit. Draining
  // stops new leases, but calls on a lease already granted and its release go on working.
  const LlmError drained = h.runtime.DrainAll(20);
  EXPECT_EQ(drained.code, LlmErrorCode::TIMEOUT);
  EXPECT_TRUE(h.runtime.Health().draining);
  const LlmStatusOr<LlmResult> out = h.runtime.Generate(h.lease, Request("still here"), h.token);
  ASSERT_TRUE(out.ok()) << out.error.message;
  EXPECT_EQ(out.value.text, "[fake] still here");
  EXPECT_TRUE(h.runtime.Release(h.lease).ok());
}

}  // namespace
}  // namespace vexa::modules::llm
