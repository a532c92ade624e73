// The stream pipeline: turns the sink callbacks of one streamed generation
// into an ordered series of RuntimeEvent records whose deltas carry only
// whole UTF-8 characters, and keeps what a host wants to know afterwards
// (all text, the last usage and finish reason, queued and dropped counts).
//
// Events leave a pipeline through the calling thread's emitter, installed
// with StreamEmitterScope. A thread without an emitter gets its events put
// into the pipeline's bounded queue instead; when that is full they are
// counted as dropped.
//
// The library calls none of this itself. A host builds one pipeline per
// stream, installs its emitter on the thread that calls the runtime's
// Stream, and forwards its sink's OnStarted, OnDelta, OnCompleted and
// OnError to the pipeline operations of the same names.
#ifndef VEXA_MODULES_LLM_STREAM_PIPELINE_H_
#define VEXA_MODULES_LLM_STREAM_PIPELINE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vexa/modules/llm/llm_types.h"
#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// Built by the host; the library fixes no defaults (the zero values here
// only keep the record free of indeterminate numbers).
struct StreamPipelineConfig {
  // Greater than 0: every delta goes through the aggregate buffer.
  int32_t aggregate = 0;
  // Bytes. The aggregate buffer is flushed once it holds at least this
  // many. With `aggregate` 0 or less and this positive, shorter deltas are
  // aggregated and longer ones emitted at once.
  int32_t min_aggregate_chars = 0;
  // Carried and never read.
  int64_t host_value = 0;
  // The most events the queue holds; 0 drops every event without emitter.
  uint64_t max_queued_events = 0;
};

enum class RuntimeEventType : int32_t {
  STARTED = 0,
  DELTA = 1,
  USAGE = 3,
  COMPLETED = 4,
  ERROR = 5,
};

struct RuntimeEvent {
  VEXA_LLM_API RuntimeEvent();
  VEXA_LLM_API RuntimeEvent(const RuntimeEvent& other);
  VEXA_LLM_API RuntimeEvent(RuntimeEvent&& other) noexcept;
  VEXA_LLM_API ~RuntimeEvent();
  RuntimeEvent& operator=(const RuntimeEvent& other) = default;
  RuntimeEvent& operator=(RuntimeEvent&& other) noexcept = default;

  RuntimeEventType type = RuntimeEventType::DELTA;
  // 0 for the first event of a pipeline, then one more per event.
  uint64_t seq = 0;
  // SteadyNowMs at creation: monotonic, not a wall-clock time.
  int64_t ts_ms = 0;
  std::string context_a;
  std::string context_b;
  std::string context_c;
  std::string model_id;
  std::string version;
  // DELTA: whole UTF-8 sequences only.
  std::string delta;
  // COMPLETED: the finish reason.
  std::string finish_reason;
  // USAGE and COMPLETED.
  TokenUsage usage;
  // ERROR: a copy of the reported error.
  LlmError error;
};

// Receives the events of the calling thread. May be empty.
using StreamEmitter = std::function<void(const RuntimeEvent&)>;

// How many bytes (0..4) at the end of `text` are an incomplete UTF-8
// sequence. Looks only at lead and continuation bytes, not at validity.
VEXA_LLM_API uint64_t IncompleteUtf8TailBytes(const std::string& text);

// `text` without its incomplete UTF-8 tail.
VEXA_LLM_API std::string Utf8StripIncompleteTail(const std::string& text);

// Hands `event` to the calling thread's emitter; nothing without one.
VEXA_LLM_API void EmitRuntimeEvent(const RuntimeEvent& event);

// A copy of the calling thread's emitter; empty when none is installed.
VEXA_LLM_API StreamEmitter GetCurrentStreamEmitter();

// Installs an emitter on the calling thread for the scope's lifetime and
// puts the previous one back when it ends. Scopes nest; they must end on
// the thread that made them, in reverse order.
class VEXA_LLM_API StreamEmitterScope {
 public:
  explicit StreamEmitterScope(StreamEmitter emitter);
  ~StreamEmitterScope();

  StreamEmitterScope(const StreamEmitterScope&) = delete;
  StreamEmitterScope& operator=(const StreamEmitterScope&) = delete;

 private:
  std::shared_ptr<const StreamEmitter> previous_;
};

// One pipeline per stream. The four stream operations are called by one
// producer at a time (the thread running the stream); SetContext before
// the stream starts; the accessors from any thread. An emitter must not
// call the stream operations of the pipeline whose event it receives.
class VEXA_LLM_API StreamPipeline {
 public:
  explicit StreamPipeline(StreamPipelineConfig config);
  ~StreamPipeline();

  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // Three texts of the host's that every later event carries.
  void SetContext(const std::string& a, const std::string& b, const std::string& c);

  void OnStarted(const std::string& model_id, const std::string& version);
  // Holds back an incomplete UTF-8 tail until a later piece completes it.
  // An empty piece is ignored.
  void OnDelta(const std::string& text, int64_t index);
  // Flushes the aggregate buffer, stores usage and reason, emits USAGE
  // then COMPLETED. An incomplete tail still held back is dropped.
  void OnCompleted(const std::string& finish_reason, const TokenUsage& usage);
  // Flushes the aggregate buffer and emits ERROR.
  void OnError(const LlmError& error);

  std::string AccumulatedText() const;
  uint64_t DropTotal() const;
  uint64_t QueueDepth() const;
  bool HasTerminalUsage() const;
  TokenUsage LastUsage() const;
  std::string LastFinishReason() const;

 private:
  // A new event of `type` with the next sequence number, the time and the
  // five context texts. Producer only.
  RuntimeEvent NewEvent(RuntimeEventType type);
  // To the thread's emitter, else into the queue, else counted as dropped.
  void Emit(const RuntimeEvent& event);
  void EmitDeltaText(std::string text, int64_t index);

  // What a delta step leaves to do after the lock is released.
  struct PendingEmit {
    bool aggregated = false;
    bool have_flushed = false;
    RuntimeEvent flushed;
  };
  // The locked part of a delta step: records the text, and aggregates it or
  // flushes what waits before it.
  void AcceptTextLocked(const std::string& text, PendingEmit* pending);
  // Emits the flushed buffer, then `text` unless it was aggregated.
  void EmitPending(std::string text, PendingEmit* pending);
  // Takes the aggregate buffer out as a DELTA event, under the lock.
  // Returns false when there was nothing to emit. The caller emits the
  // event after unlocking, so an emitter may read this pipeline's state.
  bool FlushAggregateLocked(RuntimeEvent* out);
  // Steps shared by OnCompleted and OnError: drop the held-back tail and
  // flush the aggregate buffer.
  void FinishText();

  const StreamPipelineConfig config_;

  std::string context_a_;
  std::string context_b_;
  std::string context_c_;
  std::string model_id_;
  std::string version_;

  // Producer-owned.
  uint64_t next_seq_ = 0;
  int64_t last_index_ = -1;

  mutable std::mutex mu_;
  std::string aggregate_buffer_;
  std::string pending_tail_;
  std::deque<RuntimeEvent> event_queue_;
  uint64_t drop_total_ = 0;
  bool has_terminal_usage_ = false;
  TokenUsage last_usage_;
  std::string last_finish_reason_;
  std::string accumulated_text_;
};

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_STREAM_PIPELINE_H_
