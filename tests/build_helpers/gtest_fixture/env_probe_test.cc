/*
 * Checks that PROBE_ONE and PROBE_TWO reach the test process's environment, including a value that
 * contains a space.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

TEST(EnvProbe, SeesBothVariables) {
  ASSERT_NE(std::getenv("PROBE_ONE"), nullptr);
  ASSERT_NE(std::getenv("PROBE_TWO"), nullptr);
  EXPECT_EQ(std::string(std::getenv("PROBE_ONE")), "1");
  EXPECT_EQ(std::string(std::getenv("PROBE_TWO")), "two words");
}

TEST(EnvProbe, SecondTestGetsThemToo) { EXPECT_NE(std::getenv("PROBE_TWO"), nullptr); }
