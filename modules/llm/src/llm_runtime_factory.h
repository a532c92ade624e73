// The private steps of runtime construction.
#ifndef VEXA_MODULES_LLM_SRC_LLM_RUNTIME_FACTORY_H_
#define VEXA_MODULES_LLM_SRC_LLM_RUNTIME_FACTORY_H_

#include <string>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa/modules/llm/llm_types.h"

namespace vexa::modules::llm {

// `path` joined to `model_root` with one separator, unless `path` is
// absolute (a leading '/' or '\\', or a drive letter).
std::string ResolveModelPath(const std::string& model_root, const std::string& path);

// Register the manifests of openai.models and llama.models, in ascending
// key order; the registry's answers are ignored.
void RegisterOpenAiModels(const LlmRuntimeConfig& config, IModelManager& registry);
void RegisterLlamaModels(const LlmRuntimeConfig& config, IModelManager& registry);

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_SRC_LLM_RUNTIME_FACTORY_H_
