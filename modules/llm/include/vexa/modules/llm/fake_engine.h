// The deterministic fake engine: answers every request without a model,
// from the request's own messages and options, and plays the model's side
// of the agent protocol "vexa.agent.react.v1" in agent mode.
#ifndef VEXA_MODULES_LLM_FAKE_ENGINE_H_
#define VEXA_MODULES_LLM_FAKE_ENGINE_H_

#include <memory>

#include "vexa/modules/llm/llm_interfaces.h"
#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// A new fake engine. It keeps no state, so one object serves any number of
// concurrent calls.
VEXA_LLM_API std::shared_ptr<IInferenceEngine> CreateFakeEngine();

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_FAKE_ENGINE_H_
