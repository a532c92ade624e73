// Generation and streaming of LlmRuntime. Placeholder until the watchdog
// and the engines land: both operations answer "not implemented".
#include "src/llm_runtime.h"

namespace vexa::modules::llm {

LlmStatusOr<LlmResult> LlmRuntime::Generate(const ModelLease& /*lease*/,
                                            const LlmRequest& /*request*/,
                                            CancelToken& /*token*/) {
  return LlmStatusOr<LlmResult>::Fail(
      LlmError::Make(LlmErrorCode::INTERNAL, "not implemented", false));
}

LlmError LlmRuntime::Stream(const ModelLease& /*lease*/,
                            const LlmRequest& /*request*/,
                            ILlmStreamSink& /*sink*/, CancelToken& /*token*/) {
  return LlmError::Make(LlmErrorCode::INTERNAL, "not implemented", false);
}

}  // namespace vexa::modules::llm
