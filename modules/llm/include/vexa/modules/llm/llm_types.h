// Records, error values and small helpers shared by every part of the
// language-model runtime and by its host.
//
// Records are plain value types that cross the library boundary by value.
// Failures travel as LlmError values (alone or inside an LlmStatusOr); no
// operation of the library throws across its interface for an expected
// condition.
#ifndef VEXA_MODULES_LLM_LLM_TYPES_H_
#define VEXA_MODULES_LLM_LLM_TYPES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vexa_llm_runtime_export.h"

namespace vexa::modules::llm {

// Error codes. The numbers are fixed: they travel to the host.
enum class LlmErrorCode : int32_t {
  OK = 0,
  INVALID_ARGUMENT = 1,
  NOT_REGISTERED = 2,
  UNAVAILABLE = 3,
  LOAD_FAILED = 4,
  MODEL_QUARANTINED = 5,
  RESOURCE_EXHAUSTED = 6,
  VRAM_EXHAUSTED = 7,
  DEADLINE_EXCEEDED = 8,
  TIMEOUT = 9,
  CANCELLED = 10,
  INTERNAL = 11,
  LOAD_CIRCUIT_OPEN = 12,
};

// Every failure of the library. A default value is a success: code OK,
// empty message, not retryable, no details.
struct LlmError {
  LlmErrorCode code = LlmErrorCode::OK;
  std::string message;
  bool retryable = false;
  // Every error made by this library leaves this empty.
  std::vector<std::string> details;

  // The one factory used for every error: sets the three fields, leaves
  // `details` empty.
  VEXA_LLM_API static LlmError Make(LlmErrorCode code, std::string message, bool retryable);

  bool ok() const { return code == LlmErrorCode::OK; }
};

// A result or an error. A holder is a success exactly when error.code is
// OK; read `value` only then. Every result is read: a caller that drops one
// on purpose says why with ondrik::IgnoreResult.
template <typename T>
struct [[nodiscard]] LlmStatusOr {
  LlmError error;
  T value{};

  // A default T carrying the given error.
  static LlmStatusOr Fail(LlmError error) {
    LlmStatusOr out;
    out.error = std::move(error);
    return out;
  }

  bool ok() const { return error.code == LlmErrorCode::OK; }

  // The value read with that rule checked: asking a failure for its value
  // stops a debug build (NDEBUG unset) with the failure's message; a release
  // build gives the default value, as the field does.
  const T& Value() const& {
    CheckValueRead();
    return value;
  }
  T& Value() & {
    CheckValueRead();
    return value;
  }
  T&& Value() && {
    CheckValueRead();
    return std::move(value);
  }

 private:
  void CheckValueRead() const {
#ifndef NDEBUG
    if (!ok()) {
      std::fprintf(stderr, "value of a failed LlmStatusOr read: %s\n", error.message.c_str());
      std::abort();
    }
#endif
  }
};

// States of a registered model version. The names double as message texts.
enum class ModelState : int32_t {
  UNKNOWN = 0,
  REGISTERED = 1,
  DOWNLOADING = 2,
  VERIFYING = 3,
  CACHED = 4,
  LOADING = 5,
  READY = 6,
  RUNNING = 7,
  DRAINING = 8,
  UNLOADING = 9,
  UNLOADED = 10,
  FAILED = 11,
  QUARANTINED = 12,
};

// The name of a state ("READY", ...); any value outside 0..12 reads "UNKNOWN".
VEXA_LLM_API std::string ModelStateName(ModelState state);

// Model capabilities. The library only stores capability lists.
enum class LlmCapability : int32_t {
  CHAT = 0,
  TOOLS = 1,
};

// Scheduling hint passed to CanAdmit; the runtime ignores it.
enum class LlmPriority : int32_t {
  NORMAL = 0,
  HIGH = 1,
  LOW = 2,
};

// Engine kind and engine class of the three engines.
inline constexpr int32_t kEngineKindFake = 0;
inline constexpr int32_t kEngineKindLlamaCpp = 1;
inline constexpr int32_t kEngineKindOpenAiCompat = 4;
inline constexpr int32_t kEngineClassLlamaCpp = 0;
inline constexpr int32_t kEngineClassOpenAiCompat = 1;
inline constexpr int32_t kEngineClassFake = 3;

// A registered model version.
struct ModelManifest {
  std::string model_id;
  std::string version = "v1";
  std::string artifact_path;
  std::string sha256;
  std::string format;
  int32_t engine_kind = kEngineKindFake;
  int32_t engine_class = kEngineClassFake;
  std::vector<LlmCapability> capabilities{LlmCapability::CHAT};
  // 0 or less: the model never counts against the VRAM budget.
  int64_t predicted_vram_mb = 0;
  int64_t host_value = 0;
  int32_t context_length = 8192;
  int32_t host_int = 1;
  std::string host_text;
  bool host_flag_a = false;
  bool host_flag_b = true;
};

// What a caller asks to lease. Built by the host.
struct ModelRequest {
  std::string model_id;
  // Empty: the registry's default-version rule.
  std::string version;
  // Keys the per-caller admission limit; empty means no per-caller accounting.
  std::string caller_key;
  int32_t host_int = 0;
  // Copied unchanged into the granted lease.
  bool lease_flag = false;
};

// A granted lease. The default value is what a failed
// LlmStatusOr<ModelLease> holds.
struct ModelLease {
  std::string lease_id;
  std::string model_id;
  std::string version;
  std::string instance_id;
  int32_t engine_class = kEngineClassFake;
  int64_t host_value = 0;
  bool lease_flag = true;
  std::string caller_key;
};

// One chat message; the first four fields map onto an OpenAI-style message.
struct LlmMessage {
  std::string role;
  std::string content;
  std::string name;
  std::string tool_call_id;
  std::string host_text;
};

// One generation. Built by the host; the host_* fields are never read by
// the library.
struct LlmRequest {
  std::string host_head;
  std::vector<LlmMessage> messages;
  // A JSON array of tool definitions; empty means no tools.
  std::string tools_json;
  std::string host_after_tools;
  double temperature = 0.0;
  double top_p = 0.0;
  int32_t max_tokens = 0;
  std::string host_after_max_tokens;
  // Milliseconds since 1970-01-01 UTC; 0 or less means no deadline.
  int64_t deadline_ms = 0;
  std::string host_after_deadline;
  std::map<std::string, std::string> options;
};

struct TokenUsage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;
};

// Outcome of a non-streamed generation.
struct LlmResult {
  std::string text;
  std::string finish_reason;
  TokenUsage usage;
  std::string model_id;
  std::string version;
  std::string raw;
  std::string tool_calls_json;
};

struct EngineInfo {
  std::string name;
  int32_t engine_kind = 0;
  int32_t engine_class = 0;
  std::string version;
};

// The default value is the answer every engine gives.
struct EngineResourceUsage {
  int64_t value_a = 0;
  int64_t value_b = 0;
  double ratio = -1.0;
};

// Up to three references to cancel flags owned by others. Each may be
// absent (null). The owner of a flag must keep it alive for every call that
// receives the token.
struct CancelToken {
  std::array<const std::atomic<bool>*, 3> flags{nullptr, nullptr, nullptr};

  // True when any present reference points to a set flag. No side effects.
  VEXA_LLM_API bool IsCancelled() const;
};

// The runtime's VRAM figures, in MB.
struct VramPoolSnapshot {
  int64_t budget_mb = 0;
  int64_t effective_budget_mb = 0;
  int64_t reserved_mb = 0;
  // Effective minus reserved, never below 0; -1 when there is no budget.
  int64_t available_mb = 0;
  int32_t headroom_pct = 0;
};

struct LlmRuntimeHealth {
  bool ok = false;
  bool draining = false;
  int32_t in_flight = 0;
  int32_t aux_count = 0;
  std::string reason;
};

struct OpenAiCompatConfig {
  std::string base_url;
  std::string api_key;
  std::string api_key_env;
  int32_t timeout_ms = 0;
  // Model id -> remote model name.
  std::map<std::string, std::string> models;
};

struct LlamaCppConfig {
  std::string model_root;
  int32_t n_ctx = 0;
  int32_t n_threads = 0;
  int32_t n_gpu_layers = 0;
  bool verify_sha256 = false;
  int32_t ram_headroom_pct = 0;
  int32_t extra_reserve_mb = 0;
  bool circuit_enabled = false;
  int32_t circuit_threshold = 0;
  int32_t circuit_open_sec = 0;
  // Model id -> GGUF path.
  std::map<std::string, std::string> models;
};

// The host's configuration of a runtime. The host fills every field it
// needs; the zero values here only keep a record free of indeterminate
// numbers.
struct LlmRuntimeConfig {
  bool enabled = false;
  int32_t host_option_a = 0;
  std::string backend;
  std::string host_option_text;
  int32_t max_in_flight = 0;
  int32_t max_in_flight_per_caller = 0;
  int32_t host_option_b = 0;
  int64_t host_option_c = 0;
  // Inference time limit for requests without a deadline; 0 or less: none.
  int64_t default_timeout_ms = 0;
  int64_t host_option_d = 0;
  // 0 or less: no VRAM budget.
  int64_t vram_budget_mb = 0;
  // Clamped to 0..50.
  int32_t vram_headroom_pct = 0;
  OpenAiCompatConfig openai;
  LlamaCppConfig llama;
};

// The registry key of a model version: model id, "@", version, with "v1"
// standing in for an empty version.
VEXA_LLM_API std::string MakeModelKey(const std::string& model_id, const std::string& version);

// Monotonic clock in whole milliseconds; meaningful only as differences.
VEXA_LLM_API int64_t SteadyNowMs();

}  // namespace vexa::modules::llm

#endif  // VEXA_MODULES_LLM_LLM_TYPES_H_
