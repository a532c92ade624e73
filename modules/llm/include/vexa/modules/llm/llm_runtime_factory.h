// Building a runtime from its configuration, and the process-wide shared
// runtime.
//
// CreateLlmRuntime builds the engines the configuration asks for (the fake
// engine always; the OpenAI-compatible engine for the backend
// "openai_compat" or any model in openai.models; the llama.cpp engine for
// the backend "llamacpp" or any model in llama.models), registers the
// configured models (GGUF ones last, so they win an id found in both maps)
// and wraps it all in a runtime. It never fails: configuration problems show
// up as errors of Acquire, Generate or Stream.
#ifndef VEXA_MODULES_LLM_LLM_RUNTIME_FACTORY_H_
#define VEXA_MODULES_LLM_LLM_RUNTIME_FACTORY_H_

#include <memory>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"
#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

VEXA_LLM_API std::unique_ptr<ILlmRuntime> CreateLlmRuntime(const LlmRuntimeConfig& config);

// A runtime over an existing registry, with its own copy of `config`.
VEXA_LLM_API std::unique_ptr<ILlmRuntime> NewLlmRuntime(const LlmRuntimeConfig& config,
                                                        std::unique_ptr<IModelManager> registry);

// The shared runtime, built from `config` by the first call; later calls
// answer the same runtime and ignore their configuration. The library owns
// it until ResetSharedLlmRuntimeForTests or the end of the process; the
// pointer is valid only until then.
VEXA_LLM_API ILlmRuntime* EnsureSharedLlmRuntime(const LlmRuntimeConfig& config);

// The shared runtime, or null when there is none.
VEXA_LLM_API ILlmRuntime* GetSharedLlmRuntime();

// Destroys the shared runtime, if any. No other thread may be using it.
VEXA_LLM_API void ResetSharedLlmRuntimeForTests();

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_LLM_RUNTIME_FACTORY_H_
