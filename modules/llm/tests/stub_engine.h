// An inference engine that only tells who it is, for routing tests.
#ifndef VEXA_MODULES_LLM_TESTS_STUB_ENGINE_H_
#define VEXA_MODULES_LLM_TESTS_STUB_ENGINE_H_

#include <string>
#include <utility>

#include "vexa/modules/llm/llm_interfaces.h"

namespace vexa::modules::llm::testing {

// Keeps the name given at construction and returns it from Info, so a test can tell which engine a
// router picked; the other methods ignore their arguments and return default values.
class StubEngine : public IInferenceEngine {
 public:
  explicit StubEngine(std::string name) : name_(std::move(name)) {}

  EngineInfo Info() const override { return EngineInfo{name_, 0, 0, "test"}; }
  LlmError Health() const override { return {}; }
  EngineResourceUsage ResourceUsage() const override { return {}; }
  LlmError Load(const ModelManifest&) override { return {}; }
  LlmError Unload(const std::string&, const std::string&) override { return {}; }
  LlmStatusOr<LlmResult> Generate(const ModelManifest&, const LlmRequest&, CancelToken&) override {
    return {};
  }
  // The sink receives no callback, so a caller waiting for OnCompleted or OnError would get
  // neither.
  LlmError Stream(const ModelManifest&, const LlmRequest&, ILlmStreamSink&, CancelToken&) override {
    return {};
  }

 private:
  std::string name_;
};

}  // namespace vexa::modules::llm::testing

#endif  // VEXA_MODULES_LLM_TESTS_STUB_ENGINE_H_
