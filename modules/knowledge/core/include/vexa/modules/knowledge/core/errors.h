// Error vocabulary of the knowledge runtime: every fallible operation of the
// library returns a KnowledgeError or a KnowledgeStatusOr<T>; no exception
// crosses one of its interfaces.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_ERRORS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_ERRORS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Stored as a signed 32-bit integer; the HTTP layer sends the names that
// KnowledgeErrorCodeName gives.
enum class KnowledgeErrorCode : int32_t {
  kOk = 0,
  kInvalidArgument = 1,
  kNotFound = 2,
  kPermissionDenied = 3,
  kQuotaExceeded = 4,
  kConflict = 5,
  kFailedPrecondition = 6,
  kResourceExhausted = 7,
  kUnavailable = 8,
  kUnimplemented = 9,
  kInternal = 10,
};

// "ok", "invalid_argument", ... "internal" for 0..10; "unknown" for any other
// value, negative ones included. The text is static.
VEXA_KR_API const char* KnowledgeErrorCodeName(KnowledgeErrorCode code);

struct VEXA_KR_API KnowledgeError {
  KnowledgeErrorCode code = KnowledgeErrorCode::kOk;
  // Short lower-case English phrase; empty for success.
  std::string message;
  // Only the clients of remote services set it, on unavailable errors.
  bool retryable = false;
  // Carried, copied and moved with the record; the library fills none.
  std::vector<std::string> details;

  VEXA_KR_RECORD_MEMBERS(KnowledgeError);

  // An error with the given code, message and flag and no details.
  static KnowledgeError Make(KnowledgeErrorCode code, std::string message, bool retryable = false);

  bool ok() const { return code == KnowledgeErrorCode::kOk; }
};

// The outcome of an operation and its value. A success exactly when
// error.code is kOk; on failure value holds a default-constructed T.
// Forward a callee's failure whole: Result<U>::Fail(std::move(r.error)).
// Every result is read: a caller that drops one on purpose says why with
// ondrik::IgnoreResult.
//
// The value is read only after ok() said so. Value() reads it with that
// rule checked: asking a failure for its value stops a debug build (NDEBUG
// unset) with the failure's message; a release build gives the default
// value, as the field does.
template <typename T>
struct [[nodiscard]] KnowledgeStatusOr {
  KnowledgeError error;
  T value{};

  // A success with a default-constructed value.
  KnowledgeStatusOr();

  static KnowledgeStatusOr Ok(T value);
  static KnowledgeStatusOr Fail(KnowledgeError error);

  bool ok() const;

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
      std::fprintf(stderr, "value of a failed KnowledgeStatusOr read: %s\n", error.message.c_str());
      std::abort();
    }
#endif
  }
};

template <typename T>
KnowledgeStatusOr<T>::KnowledgeStatusOr() = default;

template <typename T>
KnowledgeStatusOr<T> KnowledgeStatusOr<T>::Ok(T value) {
  KnowledgeStatusOr result;
  result.value = std::move(value);
  return result;
}

template <typename T>
KnowledgeStatusOr<T> KnowledgeStatusOr<T>::Fail(KnowledgeError error) {
  KnowledgeStatusOr result;
  result.error = std::move(error);
  return result;
}

template <typename T>
bool KnowledgeStatusOr<T>::ok() const {
  return error.code == KnowledgeErrorCode::kOk;
}

// The value-less form; a default-constructed one is a success. Its members
// are exported one by one: the export attribute and [[nodiscard]] cannot both
// stand on the class.
template <>
struct [[nodiscard]] KnowledgeStatusOr<void> {
  KnowledgeError error;

  VEXA_KR_API KnowledgeStatusOr();

  VEXA_KR_API static KnowledgeStatusOr Ok();
  VEXA_KR_API static KnowledgeStatusOr Fail(KnowledgeError error);

  VEXA_KR_API bool ok() const;
};

// The library holds these instantiations; the record headers add theirs.
extern template struct VEXA_KR_API KnowledgeStatusOr<std::string>;
extern template struct VEXA_KR_API KnowledgeStatusOr<int32_t>;
extern template struct VEXA_KR_API KnowledgeStatusOr<int64_t>;
extern template struct VEXA_KR_API KnowledgeStatusOr<nlohmann::json>;

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_ERRORS_H_
