// The stream pipeline and the per-thread emitter slot.
#include "vexa/modules/llm/stream_pipeline.h"

#include <utility>

#include "ondrik/platform/utf8.h"

namespace vexa::modules::llm {

namespace {

// The calling thread's emitter. Held through a shared pointer so that an
// event in progress keeps its emitter alive even when the emitter itself
// installs or removes scopes, at the price of one reference count instead
// of a copy of the callable.
thread_local std::shared_ptr<const StreamEmitter> t_emitter;

}  // namespace

RuntimeEvent::RuntimeEvent() = default;
RuntimeEvent::RuntimeEvent(const RuntimeEvent& other) = default;
RuntimeEvent::RuntimeEvent(RuntimeEvent&& other) noexcept = default;
RuntimeEvent::~RuntimeEvent() = default;

uint64_t IncompleteUtf8TailBytes(const std::string& text) {
  return ondrik::utf8::IncompleteTailBytes(text);
}

// Cuts off as many bytes as IncompleteUtf8TailBytes reports: a 4-byte text ending in 2 bytes of a
// 3-byte character comes back as its first 2. A tail as long as the text leaves an empty string.
std::string Utf8StripIncompleteTail(const std::string& text) {
  const uint64_t tail = IncompleteUtf8TailBytes(text);
  if (tail == 0) return text;
  if (tail < text.size()) return text.substr(0, text.size() - tail);
  return std::string();
}

// With no emitter on the calling thread the event is discarded; StreamPipeline::Emit queues in
// that case.
void EmitRuntimeEvent(const RuntimeEvent& event) {
  const std::shared_ptr<const StreamEmitter> emitter = t_emitter;
  if (emitter) (*emitter)(event);
}

StreamEmitter GetCurrentStreamEmitter() { return t_emitter ? *t_emitter : StreamEmitter(); }

// Moves the thread's current emitter into previous_ and installs the new one. An empty `emitter`
// clears the slot, which silences an outer scope until this one ends.
StreamEmitterScope::StreamEmitterScope(StreamEmitter emitter) : previous_(std::move(t_emitter)) {
  if (emitter) {
    t_emitter = std::make_shared<const StreamEmitter>(std::move(emitter));
  } else {
    t_emitter.reset();
  }
}

// Writes the slot of the thread that runs it, so a scope must end on the thread that began it, and
// nested scopes must end innermost first.
StreamEmitterScope::~StreamEmitterScope() { t_emitter = std::move(previous_); }

StreamPipeline::StreamPipeline(StreamPipelineConfig config) : config_(config) {}

StreamPipeline::~StreamPipeline() = default;

void StreamPipeline::SetContext(const std::string& a, const std::string& b, const std::string& c) {
  std::lock_guard<std::mutex> lock(mu_);
  context_a_ = a;
  context_b_ = b;
  context_c_ = c;
}

void StreamPipeline::OnStarted(const std::string& model_id, const std::string& version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    model_id_ = model_id;
    version_ = version;
    // Bytes held back from an earlier stream must not be joined to the first delta of this one.
    pending_tail_.clear();
  }
  Emit(NewEvent(RuntimeEventType::STARTED));
}

// Passes on whole characters and holds a split one back. If "caf" arrives with the first byte of a
// two-byte "é", "caf" goes out and that byte waits in pending_tail_; the next delta completes it.
void StreamPipeline::OnDelta(const std::string& text, int64_t index) {
  if (text.empty()) return;
  last_index_ = index;
  std::string piece;
  PendingEmit pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_tail_.empty()) {
      // The common case: nothing held back, so the tail is read off the
      // new text without copying it into pending_tail_ first.
      const uint64_t tail = IncompleteUtf8TailBytes(text);
      piece.assign(text, 0, text.size() - tail);
      pending_tail_.assign(text, text.size() - tail, std::string::npos);
    } else {
      pending_tail_.append(text);
      const uint64_t tail = IncompleteUtf8TailBytes(pending_tail_);
      piece.assign(pending_tail_, 0, pending_tail_.size() - tail);
      // Relies on piece still having its full split length, so this must come before the resize
      // below.
      pending_tail_.erase(0, piece.size());
    }
    // The delta step's own strip: it takes something only from runs of
    // continuation bytes longer than a sequence. Its locked part runs in
    // this same hold.
    piece.resize(piece.size() - IncompleteUtf8TailBytes(piece));
    if (piece.empty()) return;
    AcceptTextLocked(piece, &pending);
  }
  // Runs after mu_ is released: Emit may lock it again to queue, and an emitter may call the
  // pipeline's locking accessors.
  EmitPending(std::move(piece), &pending);
}

void StreamPipeline::EmitDeltaText(std::string text, int64_t /*index*/) {
  if (text.empty()) return;
  const uint64_t tail = IncompleteUtf8TailBytes(text);
  if (tail > 0) text.resize(tail < text.size() ? text.size() - tail : 0);
  if (text.empty()) return;
  PendingEmit pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    AcceptTextLocked(text, &pending);
  }
  EmitPending(std::move(text), &pending);
}

// Called with mu_ held; records the text and decides its route, leaving the sending to
// EmitPending. Lengths are in bytes. With aggregate at 0 and min_aggregate_chars at 10, deltas of
// 4, 4 and 4 bytes fill the buffer to 4, 8 and 12, and the third releases all 12 as one event. A
// 20-byte delta skips the buffer.
void StreamPipeline::AcceptTextLocked(const std::string& text, PendingEmit* pending) {
  accumulated_text_.append(text);
  const auto length = static_cast<int64_t>(text.size());
  pending->aggregated = config_.aggregate > 0 ||
                        (config_.min_aggregate_chars > 0 && length < config_.min_aggregate_chars);
  if (pending->aggregated) {
    aggregate_buffer_.append(text);
    // With a minimum of 0 or less this holds at once, so each delta is flushed as it comes.
    if (static_cast<int64_t>(aggregate_buffer_.size()) >= config_.min_aggregate_chars) {
      pending->have_flushed = FlushAggregateLocked(&pending->flushed);
    }
    return;
  }
  // Shorter deltas that still wait in the buffer go out before this one,
  // so that events follow the order of the text.
  pending->have_flushed = FlushAggregateLocked(&pending->flushed);
}

void StreamPipeline::EmitPending(std::string text, PendingEmit* pending) {
  if (pending->have_flushed) Emit(pending->flushed);
  if (pending->aggregated) return;
  RuntimeEvent event = NewEvent(RuntimeEventType::DELTA);
  event.delta = std::move(text);
  Emit(event);
}

// Called with mu_ held. On false `out` is untouched and no sequence number is used, since NewEvent
// runs only once there is text to send.
bool StreamPipeline::FlushAggregateLocked(RuntimeEvent* out) {
  if (aggregate_buffer_.empty()) return false;
  std::string delta = Utf8StripIncompleteTail(aggregate_buffer_);
  aggregate_buffer_.clear();
  if (delta.empty()) return false;
  *out = NewEvent(RuntimeEventType::DELTA);
  out->delta = std::move(delta);
  return true;
}

// Sends what is still waiting before a terminal event. The held-back tail goes first because
// EmitDeltaText may add it to the aggregate buffer, which is flushed last whatever its size. A
// character that never got its remaining bytes is dropped.
void StreamPipeline::FinishText() {
  std::string tail;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tail.swap(pending_tail_);
  }
  std::string whole = Utf8StripIncompleteTail(tail);
  if (!whole.empty()) EmitDeltaText(std::move(whole), last_index_);

  RuntimeEvent flushed;
  bool have_flushed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    have_flushed = FlushAggregateLocked(&flushed);
  }
  if (have_flushed) Emit(flushed);
}

void StreamPipeline::OnCompleted(const std::string& finish_reason, const TokenUsage& usage) {
  FinishText();
  {
    // Stored before the events go out, so that an emitter handling USAGE or COMPLETED can already
    // read them through the accessors.
    std::lock_guard<std::mutex> lock(mu_);
    last_usage_ = usage;
    last_finish_reason_ = finish_reason;
    has_terminal_usage_ = true;
  }
  RuntimeEvent usage_event = NewEvent(RuntimeEventType::USAGE);
  usage_event.usage = usage;
  Emit(usage_event);

  RuntimeEvent completed = NewEvent(RuntimeEventType::COMPLETED);
  completed.finish_reason = finish_reason;
  completed.usage = usage;
  Emit(completed);
}

// Text received before the failure is still delivered ahead of the ERROR event. The stored usage
// and finish reason stay as they were.
void StreamPipeline::OnError(const LlmError& error) {
  FinishText();
  RuntimeEvent event = NewEvent(RuntimeEventType::ERROR);
  event.error = error;
  Emit(event);
}

// Includes text still waiting in the aggregate buffer, but not the bytes of a split character in
// pending_tail_.
std::string StreamPipeline::AccumulatedText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accumulated_text_;
}

uint64_t StreamPipeline::DropTotal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return drop_total_;
}

uint64_t StreamPipeline::QueueDepth() const {
  std::lock_guard<std::mutex> lock(mu_);
  return event_queue_.size();
}

bool StreamPipeline::HasTerminalUsage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return has_terminal_usage_;
}

TokenUsage StreamPipeline::LastUsage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_usage_;
}

std::string StreamPipeline::LastFinishReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_finish_reason_;
}

// Takes no lock itself, because FlushAggregateLocked calls it with mu_ already held. Numbers are
// given at creation, so a flushed event precedes the delta that pushed it out.
RuntimeEvent StreamPipeline::NewEvent(RuntimeEventType type) {
  RuntimeEvent event;
  event.type = type;
  event.seq = next_seq_++;
  event.ts_ms = SteadyNowMs();
  event.context_a = context_a_;
  event.context_b = context_b_;
  event.context_c = context_c_;
  event.model_id = model_id_;
  event.version = version_;
  return event;
}

// An emitter on the calling thread gets the event directly and the queue is bypassed.
void StreamPipeline::Emit(const RuntimeEvent& event) {
  const std::shared_ptr<const StreamEmitter> emitter = t_emitter;
  if (emitter) {
    (*emitter)(event);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A full queue keeps its older events and drops the new one: with a limit of 2, a third event
  // only raises drop_total_ to 1.
  if (event_queue_.size() < config_.max_queued_events) {
    event_queue_.push_back(event);
  } else {
    ++drop_total_;
  }
}

}  // namespace vexa::modules::llm
