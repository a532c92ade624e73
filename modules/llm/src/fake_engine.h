// FakeEngine and the request-derived texts it answers from.
//
// The engine holds no data: every answer is a function of the call's
// manifest (model id and version), the request's messages and options, and
// whether the request carries tools. Request options it reads:
//   "agent_mode"             "react" (exactly) turns agent mode on
//   "fake_generate_delay_ms" Generate waits this long first (default 0)
//   "fake_stream_chunks"     Stream sends this many pieces "x" (default 0)
//   "fake_stream_chunk_ms"   pause after each piece (default 5)
// The cancel token is read between steps and every 5 ms while sleeping.
#ifndef VEXA_MODULES_LLM_SRC_FAKE_ENGINE_H_
#define VEXA_MODULES_LLM_SRC_FAKE_ENGINE_H_

#include <cstdint>
#include <map>
#include <string>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

class FakeEngine : public IInferenceEngine {
 public:
  FakeEngine();
  ~FakeEngine() override;

  EngineInfo Info() const override;
  LlmError Health() const override;
  EngineResourceUsage ResourceUsage() const override;
  LlmError Load(const ModelManifest& manifest) override;
  LlmError Unload(const std::string& model_id, const std::string& version) override;
  LlmStatusOr<LlmResult> Generate(const ModelManifest& manifest, const LlmRequest& request,
                                  CancelToken& token) override;
  // Reports through OnStarted, OnDelta, OnToolCalls and OnCompleted; never
  // OnError. A cancellation ends with OnCompleted("cancelled", {0,0,0}) and
  // the answer "stream cancelled".
  LlmError Stream(const ModelManifest& manifest, const LlmRequest& request, ILlmStreamSink& sink,
                  CancelToken& token) override;
};

// The resource figures every engine of this library reports: 0, 0, -1.
EngineResourceUsage SharedEngineResourceUsage();

// A positive int32 option, else `fallback` (absent, empty, no digits, out
// of range, or below 1). "12abc" reads 12.
int32_t GetIntOption(const std::map<std::string, std::string>& options, const std::string& key,
                     int32_t fallback);

// Sleeps `ms` in 5 ms steps, testing the token before each step. True when
// it slept to the end; a time of 0 or less is true at once.
bool SleepCancellable(const CancelToken& token, int64_t ms);

// The content of the last non-empty "user" message, else "hello".
std::string LastUserMessage(const LlmRequest& request);

// The option "agent_mode" is "react", or the last user message mentions the
// agent protocol.
bool IsAgentMode(const LlmRequest& request);

// The agent payload in `message` carries at least one "tool" message.
bool HasToolResult(const std::string& message);

// The text the agent router sees: the latest tool result of the payload,
// else its first user message, else the message itself (when it does not
// look like JSON), else "hello".
std::string ExtractAgentPayloadText(const std::string& message);

// The reply of a turn that is not a tool-call turn.
std::string BuildFakeReply(const LlmRequest& request);

// The OpenAI-style tool_calls array of a tool-call turn.
std::string BuildFakeToolCallsJson(const LlmRequest& request);

// L / 4 + 1 for a text of L bytes.
int32_t EstimateTokens(const std::string& text);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_FAKE_ENGINE_H_
