// Out-of-line functions of the shared records.
#include "vexa/modules/llm/llm_types.h"

#include <array>
#include <chrono>

namespace vexa::modules::llm {

namespace {

// Indexed by the numeric value of ModelState, so the order here must follow the enum; entry 0 also
// answers for values out of range.
constexpr std::array<const char*, 13> kModelStateNames = {
    "UNKNOWN", "REGISTERED", "DOWNLOADING", "VERIFYING", "CACHED", "LOADING",    "READY",
    "RUNNING", "DRAINING",   "UNLOADING",   "UNLOADED",  "FAILED", "QUARANTINED"};

constexpr const char* kDefaultVersion = "v1";

}  // namespace

LlmError LlmError::Make(LlmErrorCode code, std::string message, bool retryable) {
  LlmError error;
  error.code = code;
  error.message = std::move(message);
  error.retryable = retryable;
  return error;
}

std::string ModelStateName(ModelState state) {
  const auto index = static_cast<int32_t>(state);
  if (index < 0 || index >= static_cast<int32_t>(kModelStateNames.size())) {
    return kModelStateNames[0];
  }
  return kModelStateNames[static_cast<size_t>(index)];
}

// Null entries are skipped and one set flag is enough. The acquire load pairs with a release
// store, so writes made before that store are visible here.
bool CancelToken::IsCancelled() const {
  for (const std::atomic<bool>* flag : flags) {
    if (flag != nullptr && flag->load(std::memory_order_acquire)) return true;
  }
  return false;
}

// An empty version and "v1" give the same key: "fake-chat" with either becomes "fake-chat@v1".
std::string MakeModelKey(const std::string& model_id, const std::string& version) {
  return model_id + "@" + (version.empty() ? kDefaultVersion : version);
}

// Monotonic, so only the difference between two readings has a meaning; part milliseconds are cut
// off.
int64_t SteadyNowMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return ns.count() / 1'000'000;
}

}  // namespace vexa::modules::llm
