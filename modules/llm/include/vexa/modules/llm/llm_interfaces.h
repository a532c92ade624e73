// The four abstract interfaces of the language-model runtime and the
// registry factory.
//
// The virtual operations are declared in a fixed slot order, each interface
// beginning with its virtual destructor; the host compiles this same header,
// so the order must not change.
#ifndef VEXA_MODULES_LLM_LLM_INTERFACES_H_
#define VEXA_MODULES_LLM_LLM_INTERFACES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/modules/llm/llm_types.h"
#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// Receives the pieces of one streamed generation. Implemented by the host;
// the library calls it and never destroys it.
class VEXA_LLM_API ILlmStreamSink {
 public:
  virtual ~ILlmStreamSink() = default;
  // Once, before the first piece.
  virtual void OnStarted(const std::string& model_id, const std::string& version) = 0;
  // A piece of text with a running index. A piece may end inside a UTF-8
  // sequence.
  virtual void OnDelta(const std::string& piece, int64_t index) = 0;
  // An OpenAI-style tool_calls JSON array, before OnCompleted.
  virtual void OnToolCalls(const std::string& tool_calls_json) = 0;
  // Once at a normal end.
  virtual void OnCompleted(const std::string& finish_reason, const TokenUsage& usage) = 0;
  // Once when the stream ends in failure.
  virtual void OnError(const LlmError& error) = 0;
};

// One inference engine. An engine watches the token it is given and returns
// promptly with an error (code CANCELLED or any other) once it is cancelled.
class VEXA_LLM_API IInferenceEngine {
 public:
  virtual ~IInferenceEngine() = default;
  virtual EngineInfo Info() const = 0;
  virtual LlmError Health() const = 0;
  virtual EngineResourceUsage ResourceUsage() const = 0;
  virtual LlmError Load(const ModelManifest& manifest) = 0;
  virtual LlmError Unload(const std::string& model_id, const std::string& version) = 0;
  virtual LlmStatusOr<LlmResult> Generate(const ModelManifest& manifest, const LlmRequest& request,
                                          CancelToken& token) = 0;
  virtual LlmError Stream(const ModelManifest& manifest, const LlmRequest& request,
                          ILlmStreamSink& sink, CancelToken& token) = 0;
};

// The model registry: entries per model version with their states, leases,
// aliases and the engine that serves a lease. Safe to call from any thread.
class VEXA_LLM_API IModelManager {
 public:
  virtual ~IModelManager() = default;
  // Registers or replaces one model version. "model_id required" (1).
  virtual LlmError RegisterManifest(const ModelManifest& manifest) = 0;
  // A copy of the entry's manifest, or "model not registered" (2).
  virtual LlmStatusOr<ModelManifest> GetManifest(const std::string& model_id,
                                                 const std::string& version) const = 0;
  // The entry's state, UNKNOWN when none is found.
  virtual ModelState GetState(const std::string& model_id, const std::string& version) const = 0;
  virtual std::vector<ModelManifest> ListManifests() const = 0;
  virtual LlmStatusOr<ModelLease> Acquire(const ModelRequest& request) = 0;
  // Always success, also for a lease the registry does not know.
  virtual LlmError Release(const ModelLease& lease) = 0;
  // The engine serving the lease's model; empty when it is not registered.
  virtual std::shared_ptr<IInferenceEngine> EngineFor(const ModelLease& lease) const = 0;
  // Marks one model as draining. The time-out is accepted and not used.
  virtual LlmError DrainModel(const std::string& model_id, const std::string& version,
                              int64_t timeout_ms) = 0;
  virtual void SetAcceptingLeases(bool accepting) = 0;
};

// The runtime: admission limits, VRAM budget, leases and generation.
// Safe to call from any thread.
class VEXA_LLM_API ILlmRuntime {
 public:
  virtual ~ILlmRuntime() = default;
  virtual const LlmRuntimeConfig& Config() const = 0;
  virtual IModelManager& Models() = 0;
  virtual LlmRuntimeHealth Health() const = 0;
  // Whether a lease for this caller key would be admitted now. Only the
  // caller key is read.
  virtual bool CanAdmit(const std::string& caller_key, const std::string& second,
                        LlmPriority priority, int32_t value) const = 0;
  virtual LlmStatusOr<ModelLease> Acquire(const ModelRequest& request) = 0;
  virtual LlmError Release(const ModelLease& lease) = 0;
  virtual VramPoolSnapshot VramPool() const = 0;
  // A named VRAM reservation outside the lease mechanism.
  virtual bool TryHoldVram(const std::string& name, int64_t mb) = 0;
  virtual void ReleaseHoldVram(const std::string& name) = 0;
  virtual LlmStatusOr<LlmResult> Generate(const ModelLease& lease, const LlmRequest& request,
                                          CancelToken& token) = 0;
  virtual LlmError Stream(const ModelLease& lease, const LlmRequest& request, ILlmStreamSink& sink,
                          CancelToken& token) = 0;
  // Refuses new leases for good and waits until every lease is released;
  // 0 or less waits without limit.
  virtual LlmError DrainAll(int64_t timeout_ms) = 0;
};

// A new registry over the three engines (each may be empty), with the
// built-in "fake-chat" model registered.
VEXA_LLM_API std::unique_ptr<IModelManager> CreateModelManager(
    std::shared_ptr<IInferenceEngine> fake, std::shared_ptr<IInferenceEngine> openai,
    std::shared_ptr<IInferenceEngine> llama);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_LLM_INTERFACES_H_
