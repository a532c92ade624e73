// Small helpers shared by the source files of the in-process runtime: error
// builders and tolerant JSON member readers (a member of the wrong JSON type
// reads as absent, so no exception leaves an operation).
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_SRC_RUNTIME_UTIL_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_SRC_RUNTIME_UTIL_H_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vexa/modules/knowledge/core/errors.h"

namespace vexa::modules::knowledge::runtime_util {

inline KnowledgeError Error(KnowledgeErrorCode code, std::string message) {
  return KnowledgeError::Make(code, std::move(message), false);
}
inline KnowledgeError InvalidArgument(std::string message) {
  return Error(KnowledgeErrorCode::kInvalidArgument, std::move(message));
}
inline KnowledgeError PermissionDenied(std::string message) {
  return Error(KnowledgeErrorCode::kPermissionDenied, std::move(message));
}

// The string member `key` of `object`; nothing when absent or not a string.
std::optional<std::string> StringMember(const nlohmann::json& object, const char* key);
// The numeric member `key` as float, clamped to the float range; 0 when
// absent or not a number.
float FloatMember(const nlohmann::json& object, const char* key);
// The numeric member `key` as int32 (fractions dropped, clamped); 0 when
// absent or not a number.
int32_t Int32Member(const nlohmann::json& object, const char* key);

// Parses `text` without exceptions and without comments; a discarded value
// (is_discarded) for anything that is not JSON.
nlohmann::json ParseJsonQuietly(const std::string& text);

}  // namespace vexa::modules::knowledge::runtime_util

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_SRC_RUNTIME_UTIL_H_
