// Linked only against libvexa_knowledge_runtime.so: every call here must
// resolve to a symbol the library exports.
#include <gtest/gtest.h>

#include <string>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/pack_zip.h"
#include "vexa/modules/knowledge/core/records.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/retrieval/adequacy.h"
#include "vexa/modules/knowledge/retrieval/query_planner.h"
#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {
namespace {

TEST(KnowledgeRuntimeExportsTest, TextUtilitiesAndResultsAreReachable) {
  // rfind with position 0 can only match at the start, which makes this a prefix check; the rest
  // of the id is random.
  EXPECT_EQ(NewId("doc").rfind("doc_", 0), 0u);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A lone 0xE9 byte is not valid UTF-8. The expected result is the two-byte encoding of U+00E9,
  // so the byte is converted, not dropped.
  EXPECT_EQ(SanitizeUtf8("\xE9"), "\xC3\xA9");
  EXPECT_EQ(EscapeFtsQuery("hello, world"), "\"hello\" OR \"world\"");
  EXPECT_EQ(CollapseCjkInterCharGaps("中 文"), "中文");
  EXPECT_GT(NowMs(), 0);
  EXPECT_FLOAT_EQ(CosineSimilarity({1, 0}, {1, 0}), 1.0f);
  EXPECT_TRUE(HnswAvailable());
  EXPECT_TRUE(LooksLikeZipPackPath("pack.KRPACK"));
  // The ending counts only with its dot, so "packzip" is refused.
  EXPECT_FALSE(LooksLikeZipPackPath("packzip"));
  QueryPlannerOptions planner;
  planner.max_subqueries = 2;
  const QueryPlan plan = PlanAgenticQueries("refund? gift cards", planner);
  // The plan holds two entries, as many as the cap set above: the whole text first, then the part
  // before the question mark without the mark.
  EXPECT_EQ(plan.subqueries, (std::vector<std::string>{"refund? gift cards", "refund"}));
  EXPECT_EQ(plan.mode, "heuristic");
  EXPECT_TRUE(AdequacyOk(1, 0.0, 0, 1, 0.0, 32));

  auto failed = KnowledgeStatusOr<KnowledgeSource>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kPermissionDenied, "no read access"));
  EXPECT_FALSE(failed.ok());
  EXPECT_STREQ(KnowledgeErrorCodeName(failed.error.code), "permission_denied");
  EXPECT_EQ(failed.value.type, "DOCUMENT");

  KnowledgeRuntimeConfig config;
  // The copy makes the copy constructor and destructor of the config part of what has to link. The
  // expected size is 50 x 1024 x 1024 bytes.
  KnowledgeRuntimeConfig copy = config;
  EXPECT_EQ(copy.max_document_bytes, 52428800);
}

}  // namespace
}  // namespace vexa::modules::knowledge
