// The heuristic query planner: worked examples and edge cases as a table,
// and random bytes against the plan's promises.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/text/utf8.h"
#include "vexa/modules/knowledge/retrieval/query_planner.h"

namespace vexa::modules::knowledge {
namespace {

// One row pairs a query and a subquery limit with the exact plan. The subqueries are compared as
// an ordered list, and wherever a row expects any, the first is the query itself, so the limit
// counts it too.
struct PlanCase {
  std::string query;
  int32_t max;
  std::vector<std::string> subqueries;
  std::string mode;
};

// In the first row the leading pair 如何 yields no subquery, as 什么 yields none further down. The
// query and three pairs then fill the limit of 4, so the list stops at 置数 and the pairs 数据 and 据库
// are not reached.
TEST(QueryPlannerTest, Table) {
  const PlanCase cases[] = {
      {"如何配置数据库", 4, {"如何配置数据库", "何配", "配置", "置数"}, "heuristic"},
      {"compare the pricing and the delivery terms",
       4,
       {"compare the pricing and the delivery terms", "compare the pricing", "the delivery terms"},
       "heuristic"},
      {"what is the refund policy?",
       4,
       {"what is the refund policy?", "what is the refund policy"},
       "heuristic"},
      {"   \t\n ", 4, {}, "empty"},
      {"", 4, {}, "empty"},
      {"compare the pricing and the delivery terms",
       1,
       {"compare the pricing and the delivery terms"},
       "single"},
      // 0 or less means 4.
      {"a;b;c;d;e", 0, {"a;b;c;d;e", "a", "b", "c"}, "heuristic"},
      {"a;b;c;d;e", -3, {"a;b;c;d;e", "a", "b", "c"}, "heuristic"},
      // 24 bytes: never split; 25 bytes: split at the first connector past byte 3.
      {"pricing and the delivery", 4, {"pricing and the delivery"}, "single"},
      {"pricing and the delivery!",
       4,
       {"pricing and the delivery!", "pricing", "the delivery!"},
       "heuristic"},
      // " and " first at byte 1 is passed over; its later occurrence is not looked for.
      {"x and y followed by more words and more",
       4,
       {"x and y followed by more words and more"},
       "single"},
      // A passed-over connector lets the next one be tried.
      {"x and y followed by more words plus more",
       4,
       {"x and y followed by more words plus more", "x and y followed by more words", "more"},
       "heuristic"},
      {"ask about \"refund window\" now",
       4,
       {"ask about \"refund window\" now", "refund window"},
       "heuristic"},
      {"it's 'gift cards' only", 4, {"it's 'gift cards' only", "s"}, "heuristic"},
      {"a \"\" b\" c", 4, {"a \"\" b\" c", "b"}, "heuristic"},
      {"an unpaired \" quote", 4, {"an unpaired \" quote"}, "single"},
      {"“typographic” quotes", 4, {"“typographic” quotes"}, "single"},
      {"A;b;a", 4, {"A;b;a", "A", "b"}, "heuristic"},
      {"one? two\nthree", 4, {"one? two\nthree", "one", "two", "three"}, "heuristic"},
      {"退款；发票？", 4, {"退款；发票？", "退款", "发票"}, "heuristic"},
      {"退款？", 4, {"退款？", "退款"}, "heuristic"},
      // Nine characters: only pairs, never the run.
      {"一二三四五六七八九", 3, {"一二三四五六七八九", "一二", "二三"}, "heuristic"},
      {"什么", 4, {"什么"}, "single"},
      {"退款 什么 政策", 4, {"退款 什么 政策", "退款", "政策"}, "heuristic"},
      {"x退", 4, {"x退"}, "single"},
      // A truncated tail: its lead byte counts as one byte and ends the run.
      {"退款\xE9\x80", 4, {"退款\xE9\x80", "退款"}, "heuristic"},
      {"Refund refund REFUND", 4, {"Refund refund REFUND"}, "single"},
  };
  for (const PlanCase& c : cases) {
    QueryPlannerOptions options;
    // The limit goes in as written, 0 and -3 included, so turning them into 4 is left to the
    // planner.
    options.max_subqueries = c.max;
    const QueryPlan plan = PlanAgenticQueries(c.query, options);
    // Rows have no name, so a failure prints the query. Two queries appear in two rows with
    // different limits and can't be told apart by that text alone.
    EXPECT_EQ(plan.subqueries, c.subqueries) << c.query;
    EXPECT_EQ(plan.mode, c.mode) << c.query;
  }
}

// Only A to Z change. Bytes from 0x80 up pass through untouched, so multi-byte characters and
// broken sequences stay as they were, whatever the locale.
std::string LowerAscii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

TEST(QueryPlannerTest, RandomBytesKeepThePlansPromises) {
  // The fixed seed repeats the same queries on each run, so a failing round can be reproduced.
  std::mt19937 rng(32);
  // Characters are drawn from this string byte by byte, so the multi-byte ones usually end up torn
  // apart. Having a and b in both cases makes duplicates that differ only in case likely.
  const std::string alphabet = std::string("aAbB ;?\n\"'\t") + "和与" + "\xEF\xBC\x9B\xE4\xB8";
  for (int round = 0; round < 3000; ++round) {
    std::string query;
    // 0 to 59 bytes; 0 gives the empty query.
    const size_t length = rng() % 60;
    for (size_t i = 0; i < length; ++i) {
      // Even rounds use all 256 byte values, odd rounds the alphabet, which hits separators and
      // quotes far more often.
      query.push_back(round % 2 == 0 ? static_cast<char>(rng() % 256)
                                     : alphabet[rng() % alphabet.size()]);
    }
    QueryPlannerOptions options;
    // Gives -1 to 5. The cast comes before the subtraction because an unsigned 0 - 1 would wrap.
    options.max_subqueries = static_cast<int32_t>(rng() % 7) - 1;
    // Repeats the planner's rule that a limit of 0 or less means 4.
    const size_t max = options.max_subqueries > 0 ? static_cast<size_t>(options.max_subqueries) : 4;
    const QueryPlan plan = PlanAgenticQueries(query, options);
    EXPECT_LE(plan.subqueries.size(), max);
    std::set<std::string> keys;
    for (const std::string& subquery : plan.subqueries) {
      EXPECT_FALSE(subquery.empty());
      EXPECT_EQ(TrimWhitespace(subquery), subquery);
      // insert reports false for a key already present, so two subqueries that differ only in
      // ASCII case fail here.
      EXPECT_TRUE(keys.insert(LowerAscii(subquery)).second);
    }
    // The mode must follow from the number of subqueries alone.
    const std::string expected_mode = plan.subqueries.empty()       ? "empty"
                                      : plan.subqueries.size() == 1 ? "single"
                                                                    : "heuristic";
    EXPECT_EQ(plan.mode, expected_mode);
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
