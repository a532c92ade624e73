// A host-side stream sink for tests: records every call, and optionally
// forwards OnStarted, OnDelta, OnCompleted and OnError to a StreamPipeline
// the way a host wires one up.
#ifndef VEXA_MODULES_LLM_TESTS_RECORDING_SINK_H_
#define VEXA_MODULES_LLM_TESTS_RECORDING_SINK_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/stream_pipeline.h"

namespace vexa::modules::llm::testing {

// Each callback first stores its arguments as a Call through Record, then passes the same
// arguments to the pipeline if there is one; tool calls are recorded only. The pipeline is
// borrowed, so it must outlive the sink. The mutex guards the list alone, and readers get copies,
// so a test may look at the calls while another thread is still streaming.
class RecordingSink : public ILlmStreamSink {
 public:
  enum class Kind { kStarted, kDelta, kToolCalls, kCompleted, kError };
  struct Call {
    Kind kind = Kind::kStarted;
    std::string text;  // model id, piece, tool calls or finish reason
    int64_t index = 0;
    TokenUsage usage;
    LlmError error;
  };

  explicit RecordingSink(StreamPipeline* pipeline = nullptr) : pipeline_(pipeline) {}

  void OnStarted(const std::string& model_id, const std::string& version) override {
    // Both texts share one field: model "m" with version "v1" is stored as "m@v1".
    Record(Kind::kStarted, model_id + "@" + version);
    if (pipeline_) pipeline_->OnStarted(model_id, version);
  }
  void OnDelta(const std::string& piece, int64_t index) override {
    Record(Kind::kDelta, piece, index);
    if (pipeline_) pipeline_->OnDelta(piece, index);
  }
  void OnToolCalls(const std::string& tool_calls_json) override {
    Record(Kind::kToolCalls, tool_calls_json);
  }
  void OnCompleted(const std::string& finish_reason, const TokenUsage& usage) override {
    Record(Kind::kCompleted, finish_reason, 0, usage);
    if (pipeline_) pipeline_->OnCompleted(finish_reason, usage);
  }
  void OnError(const LlmError& error) override {
    // The text holds just the message; the code and the other parts are kept in the error field.
    Record(Kind::kError, error.message, 0, {}, error);
    if (pipeline_) pipeline_->OnError(error);
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(Kind kind) const {
    std::vector<Call> out;
    // Calls() takes the lock and returns a copy, so this loop runs unlocked. Holding mu_ here as
    // well would deadlock, because std::mutex is not recursive.
    for (const Call& call : Calls()) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }
  std::vector<Kind> Kinds() const {
    std::vector<Kind> out;
    for (const Call& call : Calls()) out.push_back(call.kind);
    return out;
  }

 private:
  void Record(Kind kind, const std::string& text, int64_t index = 0, const TokenUsage& usage = {},
              const LlmError& error = {}) {
    Call call;
    call.kind = kind;
    call.text = text;
    call.index = index;
    call.usage = usage;
    call.error = error;
    // The lock ends with this method, before the callback forwards to the pipeline, so an emitter
    // reached from there can read this sink without blocking on mu_.
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  StreamPipeline* pipeline_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vexa::modules::llm::testing

#endif  // VEXA_MODULES_LLM_TESTS_RECORDING_SINK_H_
