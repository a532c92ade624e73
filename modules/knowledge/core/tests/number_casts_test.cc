// Narrowing JSON numbers into record members: values beyond the member's
// type have a stated result instead of an undefined cast.
#include "vexa/modules/knowledge/core/number_casts.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vexa::modules::knowledge {
namespace {

TEST(NumberCasts, IntegersAreCutTowardZeroAndStopAtTheirLimits) {
  EXPECT_EQ(TruncateToInt<int32_t>(2.9), 2);
  EXPECT_EQ(TruncateToInt<int32_t>(-2.9), -2);
  EXPECT_EQ(TruncateToInt<int32_t>(3e36), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TruncateToInt<int32_t>(-3e36), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(TruncateToInt<int64_t>(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TruncateToInt<int32_t>(std::nan("")), 0);
}

TEST(NumberCasts, FloatsEitherStopAtTheLargestValueOrBecomeInfinite) {
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(ClampToFloat(1e300), kMax);
  EXPECT_EQ(ClampToFloat(-1e300), -kMax);
  EXPECT_EQ(ClampToFloat(0.5), 0.5f);
  EXPECT_EQ(NarrowToFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(NarrowToFloat(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(NarrowToFloat(-0.25), -0.25f);
}

}  // namespace
}  // namespace vexa::modules::knowledge
