// Numbers of request bodies read into the records' integer and float
// members. JSON numbers are doubles or 64-bit integers; a double beyond the
// member's range would make the library's plain cast undefined, so it stops
// at the type's limits instead.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_SRC_JSON_NUMBERS_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_SRC_JSON_NUMBERS_H_

#include <cmath>
#include <limits>

namespace vexa::modules::knowledge {

// A fraction is cut toward zero; out-of-range values stop at the type's
// limits; NaN is 0.
template <typename Int>
Int TruncateToInt(double number) {
  if (std::isnan(number)) return 0;
  const double truncated = std::trunc(number);
  if (truncated <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (truncated >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(truncated);
}

// A double beyond float's range stops at its largest finite value.
inline float ClampToFloat(double number) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (number > kMax) return std::numeric_limits<float>::max();
  if (number < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(number);
}

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_SRC_JSON_NUMBERS_H_
