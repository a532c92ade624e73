// The llama.cpp engine: runs registered GGUF models on this machine's CPU
// (and GPU layers where llama.cpp has them) through the llama.cpp library.
//
// Models load lazily, on the first Load, Generate or Stream of a manifest,
// and stay resident until Unload or the engine's destruction. A load is
// refused while the process-wide load circuit is open (after repeated failed
// loads) and when the machine's available memory cannot hold the model.
// One generation runs per engine at a time; a stream sink runs on the
// generating thread with the engine's locks held, so it must not call back
// into the same engine.
#ifndef VEXA_MODULES_LLM_LLAMA_CPP_ENGINE_H_
#define VEXA_MODULES_LLM_LLAMA_CPP_ENGINE_H_

#include <memory>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"
#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// A new llama.cpp engine working from a copy of `config`. Nothing is loaded
// here.
VEXA_LLM_API std::shared_ptr<IInferenceEngine> CreateLlamaCppEngine(const LlamaCppConfig& config);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_LLAMA_CPP_ENGINE_H_
