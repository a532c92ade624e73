// LlamaCppEngine: the private class behind CreateLlamaCppEngine.
//
// Locks, always taken in this order: the engine's generation lock (one
// generation at a time, and Unload and destruction), the process-wide load
// lock (one GGUF load at a time in the process), the engine's model-table
// lock (every look-up or change of the table, held through a whole load and
// a whole generation), the breaker's own mutex.
#ifndef VEXA_MODULES_LLM_SRC_LLAMA_CPP_ENGINE_H_
#define VEXA_MODULES_LLM_SRC_LLAMA_CPP_ENGINE_H_

#include <llama.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "src/llama_load_guards.h"
#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

// One loaded GGUF model. Owns both handles.
struct LoadedModel {
  llama_model* model = nullptr;
  // Replaced by a fresh context at the start of every generation.
  llama_context* context = nullptr;
  // What every context of this model is made from.
  llama_context_params context_params{};
  std::string path;
};

// Receives each non-empty piece of a generation as it is sampled.
using PieceCallback = std::function<void(const std::string& piece)>;

// What a generation hands out on success.
struct GenerationOutput {
  std::string text;
  TokenUsage usage;
  std::string finish_reason;
};

class LlamaCppEngine : public IInferenceEngine {
 public:
  // `meminfo_path` is where the memory check reads physical memory, `cgroup`
  // where it reads the process's cgroup memory limits.
  explicit LlamaCppEngine(LlamaCppConfig config, std::string meminfo_path = kProcMemInfoPath,
                          CgroupPaths cgroup = SystemCgroupPaths());
  ~LlamaCppEngine() override;
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;

  EngineInfo Info() const override;
  // Code 12 while the load circuit is open for this engine.
  LlmError Health() const override;
  EngineResourceUsage ResourceUsage() const override;
  LlmError Load(const ModelManifest& manifest) override;
  // Always success, also for a model that was never loaded.
  LlmError Unload(const std::string& model_id, const std::string& version) override;
  LlmStatusOr<LlmResult> Generate(const ModelManifest& manifest, const LlmRequest& request,
                                  CancelToken& token) override;
  LlmError Stream(const ModelManifest& manifest, const LlmRequest& request, ILlmStreamSink& sink,
                  CancelToken& token) override;

  // What a loaded model was loaded with, for tests; nothing when the key is
  // not loaded.
  struct LoadedView {
    std::string path;
    uint32_t n_ctx = 0;
    uint32_t n_batch = 0;
    uint32_t n_ubatch = 0;
  };
  std::optional<LoadedView> Loaded(const std::string& key) const;

 private:
  // Loads the manifest's model unless it is loaded; refused while the load
  // circuit is open.
  LlmError EnsureLoaded(const ModelManifest& manifest);
  // Runs with the load lock and the model-table lock held.
  LlmError LoadModel(const ModelManifest& manifest);
  // The generation shared by Generate and Stream. Exceptions inside become
  // code 11.
  LlmError RunGeneration(const ModelManifest& manifest, const LlmRequest& request,
                         const CancelToken& token, const PieceCallback* on_piece,
                         GenerationOutput* out);
  LlmError RunGenerationLocked(const ModelManifest& manifest, const LlmRequest& request,
                               const CancelToken& token, const PieceCallback* on_piece,
                               GenerationOutput* out);

  const LlamaCppConfig config_;
  const std::string meminfo_path_;
  const CgroupPaths cgroup_;
  std::mutex generation_mu_;
  mutable std::mutex table_mu_;
  std::unordered_map<std::string, LoadedModel> models_;
};

// The answer of Generate from a finished generation: with tools in the
// request, a tool call read from the text replaces the text ("tool_calls").
LlmResult GenerateResultFor(const ModelManifest& manifest, const LlmRequest& request,
                            GenerationOutput output);

// Code 11 "llama exception: " + what the exception says.
LlmError LlamaException(const std::exception& error);

// Sets both thread counts of `context` to ThreadCountFor(config).
void ApplyThreadCount(const LlamaCppConfig& config, llama_context* context);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLAMA_CPP_ENGINE_H_
