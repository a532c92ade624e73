// One huge question must not stall the store for everyone: the full-text
// search reads a bounded part of it and says so in the trace, and another
// tenant's small retrieve meanwhile answers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "tests/ingest_test_fixture.h"

namespace vexa::modules::knowledge {
namespace {

using ingest_testing::IngestFixture;
using Clock = std::chrono::steady_clock;

// Starts a 40 MB question for one tenant on a second thread, then times a short retrieve for
// another tenant on the main thread. Ask builds both requests with strategy R0 and one base each,
// so they differ only in principal, base and query text. Both tenants need their base and text
// ingested first, and the big call's future is collected last, after the small answer has been
// checked.
RetrieveRequest Ask(const Principal& who, const std::string& base, std::string query) {
  RetrieveRequest request;
  request.principal = who;
  request.knowledge_base_ids = {base};
  request.query = std::move(query);
  request.strategy = "R0";
  return request;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(QueryBoundsTest, AFortyMegabyteQueryAnswersQuicklyAndBlocksNobody) {
  IngestFixture fx;
  ASSERT_TRUE(fx.IngestText("The harbour ferry leaves at nine; aaaa boats wait.").ok());
  // Another tenant with a base of its own.
  Principal other;
  other.tenant_id = "t_other";
  other.user_id = "u_other";
  CreateBaseRequest create;
  create.principal = other;
  create.name = "other";
  const KnowledgeStatusOr<KnowledgeBase> other_base = fx.runtime().CreateBase(create);
  ASSERT_TRUE(other_base.ok()) << other_base.error.message;
  IngestFileRequest other_ingest;
  other_ingest.principal = other;
  other_ingest.knowledge_base_id = other_base.value.id;
  other_ingest.path = "other.txt";
  other_ingest.content_override = "Lighthouse keepers log the tide.";
  ASSERT_TRUE(fx.runtime().IngestFile(other_ingest).ok());

  const struct {
    const char* name;
    std::string query;
  } cases[] = {
      {"one giant word", std::string(40'000'000, 'a')},
      {"many words",
       [] {
         std::string text;
         // The loop stops at the first size of 40,000,000 or more. A piece is at most 22 bytes
         // ("harbour ferry word976 "), so the overshoot stays below that.
         while (text.size() < 40'000'000)
           text += "harbour ferry word" + std::to_string(text.size() % 977) + " ";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    // The async policy gives the call its own thread; deferred, it would run only inside get(),
    // after the small retrieve was timed. If an assertion returns early, the future's destructor
    // waits for the thread, so the captured references stay valid.
    std::future<KnowledgeStatusOr<RetrieveResponse>> huge = std::async(std::launch::async, [&] {
      return fx.runtime().Retrieve(Ask(fx.owner(), fx.base_id(), c.query));
    });
    const Clock::time_point small_start = Clock::now();
    const KnowledgeStatusOr<RetrieveResponse> small =
        fx.runtime().Retrieve(Ask(other, other_base.value.id, "lighthouse tide"));
    EXPECT_LT(SecondsSince(small_start), 1.0);
    ASSERT_TRUE(small.ok()) << small.error.message;
    EXPECT_FALSE(small.value.evidence.empty());
    const KnowledgeStatusOr<RetrieveResponse> answer = huge.get();
    // Measured from before the launch, so these 2 s also cover the small retrieve.
    EXPECT_LT(SecondsSince(start), 2.0);
    ASSERT_TRUE(answer.ok()) << answer.error.message;
    const std::vector<std::string>& stages = answer.value.trace.stages;
    EXPECT_NE(std::find(stages.begin(), stages.end(), "query_truncated"), stages.end());
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
