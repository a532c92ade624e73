/*
 * Reads members out of JSON values without throwing when the shape is wrong. The member readers
 * share one lookup that yields a null pointer for a non-object or a missing key, and each turns
 * that, or a value of the wrong type, into nothing or zero. Numbers are clamped as they are
 * narrowed, and the parser reports bad text as a discarded value.
 */
#include "src/runtime_util.h"

#include <cmath>
#include <limits>

#include "vexa/modules/knowledge/core/number_casts.h"

namespace vexa::modules::knowledge::runtime_util {

using nlohmann::json;

namespace {

const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

double NumberOrZero(const json* value) {
  if (value == nullptr || !value->is_number()) return 0.0;
  const double number = value->get<double>();
  return std::isnan(number) ? 0.0 : number;
}

}  // namespace

std::optional<std::string> StringMember(const json& object, const char* key) {
  const json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

float FloatMember(const json& object, const char* key) {
  return ClampToFloat(NumberOrZero(Member(object, key)));
}

int32_t Int32Member(const json& object, const char* key) {
  const json* value = Member(object, key);
  if (value == nullptr || !value->is_number()) return 0;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (value->is_number_integer()) {
    // Compared as unsigned, because a value above the int64_t range read as signed would turn
    // negative and clamp to the wrong end: 2^63 has to give 2147483647.
    if (value->is_number_unsigned()) {
      const uint64_t n = value->get<uint64_t>();
      return n > static_cast<uint64_t>(kMax) ? static_cast<int32_t>(kMax) : static_cast<int32_t>(n);
    }
    const int64_t n = value->get<int64_t>();
    return static_cast<int32_t>(n < kMin ? kMin : (n > kMax ? kMax : n));
  }
  return TruncateToInt<int32_t>(NumberOrZero(value));
}

json ParseJsonQuietly(const std::string& text) {
  try {
    return json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  } catch (...) {
    // Whatever else is thrown, such as a failed allocation, ends in the same discarded value as
    // bad syntax.
    return json(json::value_t::discarded);
  }
}

}  // namespace vexa::modules::knowledge::runtime_util
