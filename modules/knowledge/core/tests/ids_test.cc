/*
 * Checks the id generator and the millisecond clock. Ids must have a fixed shape and must not
 * repeat when eight threads draw them at once; the clock is compared with readings of the system
 * clock taken just before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {
namespace {

TEST(NewIdTest, PrefixUnderscoreAndTwoToThirtyTwoHexDigits) {
  // The digits vary in number from 2 to 32, so code that reads ids must not count on a fixed
  // length.
  const std::regex doc_id("^doc_[0-9a-f]{2,32}$");
  const std::regex plain_id("^id_[0-9a-f]{2,32}$");
  for (int i = 0; i < 2000; ++i) {
    const std::string doc = NewId("doc");
    ASSERT_TRUE(std::regex_match(doc, doc_id)) << doc;
    // A null prefix turns into "id", while the empty prefix below stays empty and leaves only the
    // underscore in front.
    const std::string plain = NewId(nullptr);
    ASSERT_TRUE(std::regex_match(plain, plain_id)) << plain;
  }
  EXPECT_EQ(NewId("").rfind("_", 0), 0u);
}

TEST(NewIdTest, EightThreadsDrawNoDuplicate) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector has its full size before the threads start and each thread fills only its
    // own slot, so no lock is needed.
    threads.emplace_back([&drawn, t] {
      drawn[static_cast<size_t>(t)].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) drawn[static_cast<size_t>(t)].push_back(NewId("job"));
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> all;
  all.reserve(kThreads * kPerThread);
  for (auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  // Sorting puts equal ids side by side, so one pass over the 800000 finds a repeat. The message
  // dereferences the iterator only when the check fails, when it points at a real element.
  const auto duplicate = std::adjacent_find(all.begin(), all.end());
  EXPECT_EQ(duplicate, all.end()) << "duplicate id " << *duplicate;
}

TEST(NowMsTest, IsWallClockMilliseconds) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Both bounds are cut to whole milliseconds, so equal values are normal and the comparisons
  // allow them.
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t now = NowMs();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, int64_t{1600000000000});  // after September 2020: milliseconds, not seconds
}

}  // namespace
}  // namespace vexa::modules::knowledge
