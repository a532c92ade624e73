/*
 * Turns error codes into stable names, builds error values and defines the result type for calls
 * that return no value. Such a result holds just an error, and its code alone decides between
 * success and failure.
 */
#include "vexa/modules/knowledge/core/errors.h"

#include <utility>

namespace vexa::modules::knowledge {

const char* KnowledgeErrorCodeName(KnowledgeErrorCode code) {
  // Has no default case, so compilers that check switches can report a new code without a name.
  // The return after it catches values outside the enum.
  switch (code) {
    case KnowledgeErrorCode::kOk:
      return "ok";
    case KnowledgeErrorCode::kInvalidArgument:
      return "invalid_argument";
    case KnowledgeErrorCode::kNotFound:
      return "not_found";
    case KnowledgeErrorCode::kPermissionDenied:
      return "permission_denied";
    case KnowledgeErrorCode::kQuotaExceeded:
      return "quota_exceeded";
    case KnowledgeErrorCode::kConflict:
      return "conflict";
    case KnowledgeErrorCode::kFailedPrecondition:
      return "failed_precondition";
    case KnowledgeErrorCode::kResourceExhausted:
      return "resource_exhausted";
    case KnowledgeErrorCode::kUnavailable:
      return "unavailable";
    case KnowledgeErrorCode::kUnimplemented:
      return "unimplemented";
    case KnowledgeErrorCode::kInternal:
      return "internal";
  }
  return "unknown";
}

VEXA_KR_DEFINE_RECORD_MEMBERS(KnowledgeError);

KnowledgeError KnowledgeError::Make(KnowledgeErrorCode code, std::string message, bool retryable) {
  KnowledgeError error;
  error.code = code;
  error.message = std::move(message);
  error.retryable = retryable;
  return error;
}

KnowledgeStatusOr<void>::KnowledgeStatusOr() = default;

// Success is a default-constructed result, so the default error code has to be kOk.
KnowledgeStatusOr<void> KnowledgeStatusOr<void>::Ok() { return KnowledgeStatusOr(); }

// The error must carry a code other than kOk, since ok() looks at nothing else and would report
// success.
KnowledgeStatusOr<void> KnowledgeStatusOr<void>::Fail(KnowledgeError error) {
  KnowledgeStatusOr result;
  result.error = std::move(error);
  return result;
}

bool KnowledgeStatusOr<void>::ok() const { return error.code == KnowledgeErrorCode::kOk; }

template struct KnowledgeStatusOr<std::string>;
template struct KnowledgeStatusOr<int32_t>;
template struct KnowledgeStatusOr<int64_t>;
template struct KnowledgeStatusOr<nlohmann::json>;

}  // namespace vexa::modules::knowledge
