// Narrowing of numbers read from JSON (doubles or 64-bit integers) into the
// records' integer and float members. A double beyond the member's range
// would make a plain cast undefined, so each rule says what it becomes.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_NUMBER_CASTS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_NUMBER_CASTS_H_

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

// A double beyond float's range becomes the infinity of its sign (what the
// IEEE conversion gives), so that callers which skip non-finite values skip
// it too.
inline float NarrowToFloat(double number) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (number > kMax) return std::numeric_limits<float>::infinity();
  if (number < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(number);
}

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_NUMBER_CASTS_H_
