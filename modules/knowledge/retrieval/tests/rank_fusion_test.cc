// Reciprocal-rank fusion, the sub-query fold, cites, the byte budgets, the
// context text, the effective settings and the adequacy test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/rank_fusion.h"
#include "src/retrieve_pipeline.h"
#include "vexa/modules/knowledge/retrieval/adequacy.h"

namespace vexa::modules::knowledge {
namespace {

using ::testing::ElementsAre;

// The ids and the text derive from the chunk name, so a result shows which input it came from.
// E("") still has the object id "o-"; a test that needs no key at all must clear object_id itself.
Evidence E(const std::string& chunk, double score = 0.0, const std::string& title = "") {
  Evidence e;
  e.chunk_id = chunk;
  e.object_id = "o-" + chunk;
  e.document_id = "d-" + chunk;
  e.title = title;
  e.text = "text " + chunk;
  e.score = score;
  return e;
}

// Names each entry by chunk id, or by object id when that is empty, which is the key the fusion is
// expected to merge on.
std::vector<std::string> Keys(const std::vector<Evidence>& list) {
  std::vector<std::string> keys;
  for (const auto& e : list) keys.push_back(e.chunk_id.empty() ? e.object_id : e.chunk_id);
  return keys;
}

TEST(FuseEvidenceRrfTest, WorkedExample) {
  const auto fused = FuseEvidenceRrf({E("x"), E("y")}, {E("y"), E("z")}, 10, 0.15, "query");
  ASSERT_THAT(Keys(fused), ElementsAre("y", "x", "z"));
  // An entry at rank r, counted from 1, adds 1 / (60 + r). y is second in one list and first in
  // the other: 1/62 + 1/61 = 0.032522. x has only 1/61 and z only 1/62.
  EXPECT_NEAR(fused[0].score, 0.032522, 1e-6);
  EXPECT_NEAR(fused[1].score, 0.016393, 1e-6);
  EXPECT_NEAR(fused[2].score, 0.016129, 1e-6);

  // x's title holds a query token: one boost, first place.
  const auto boosted = FuseEvidenceRrf({E("x", 0, "The Query Guide"), E("y")}, {E("y"), E("z")}, 10,
                                       0.15, "query words query");
  ASSERT_THAT(Keys(boosted), ElementsAre("x", "y", "z"));
  // 1/61 + 0.15 = 0.166393. The word "query" stands twice in the query; a boost for each would
  // give 0.316393.
  EXPECT_NEAR(boosted[0].score, 0.166393, 1e-6);
}

TEST(FuseEvidenceRrfTest, ContributionsAddUpPerKey) {
  // Ranks 1 and 3 of the same chunk.
  const auto fused = FuseEvidenceRrf({E("a"), E("b"), E("c")}, {E("c"), E("d"), E("a")}, 10, 0, "");
  // c has the same sum, from ranks 3 and 1, so a leads only because it was seen first.
  EXPECT_EQ(fused[0].chunk_id, "a");
  EXPECT_NEAR(fused[0].score, 1.0 / 61 + 1.0 / 63, 1e-12);

  // Listed twice in one list: both ranks count.
  const auto twice = FuseEvidenceRrf({E("a"), E("a")}, {}, 10, 0, "");
  ASSERT_EQ(twice.size(), 1u);
  // The repeated entry keeps its own rank 2, hence 1/61 + 1/62 on a single record.
  EXPECT_NEAR(twice[0].score, 1.0 / 61 + 1.0 / 62, 1e-12);

  // Without a chunk id the object id is the key; with neither, all such
  // entries share one record and only the last one's fields survive.
  Evidence by_object = E("");
  by_object.object_id = "obj";
  Evidence anon1 = E(""), anon2 = E("");
  anon1.object_id.clear();
  anon2.object_id.clear();
  anon1.text = "first";
  anon2.text = "second";
  // by_object takes rank 1 and anon1 rank 2 of the first list, anon2 rank 1 of the second. The
  // shared record without a key sums to 1/62 + 1/61 and so passes by_object, which has 1/61.
  const auto mixed = FuseEvidenceRrf({by_object, anon1}, {anon2}, 10, 0, "");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].object_id, "");
  EXPECT_EQ(mixed[0].text, "second");
  EXPECT_NEAR(mixed[0].score, 1.0 / 62 + 1.0 / 61, 1e-12);
  EXPECT_EQ(mixed[1].object_id, "obj");
}

// A chunk found in both lists keeps the fields of its first appearance, even though the second has
// the higher input score. The title is the exception: an empty one is filled from a later entry.
TEST(FuseEvidenceRrfTest, FirstSeenFieldsAndFirstTitleWin) {
  Evidence first = E("a", 0.2);
  first.text = "from first";
  Evidence second = E("a", 0.9, "Late Title");
  second.text = "from second";
  const auto fused = FuseEvidenceRrf({first}, {second}, 10, 0.0, "");
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].text, "from first");
  EXPECT_EQ(fused[0].title, "Late Title");
}

// Letter case is ignored and a token may match inside a longer title word, as "pricing" does in
// "Repricing".
TEST(FuseEvidenceRrfTest, TitleBoostRules) {
  struct Case {
    const char* name;
    const char* title;
    const char* query;
    double boost;
    bool boosted;
  };
  const std::vector<Case> cases = {
      {"token in title", "Pricing Terms", "what are the PRICING rules", 0.15, true},
      {"substring counts", "Repricing", "pricing", 0.15, true},
      {"one-letter words never count", "a b c", "a b c", 0.15, false},
      {"no title", "", "pricing", 0.15, false},
      {"boost off", "Pricing", "pricing", 0.0, false},
      {"punctuation only query", "Pricing", "?!", 0.15, false},
      {"CJK token", "数据库手册", "数据库", 0.15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fused = FuseEvidenceRrf({E("a", 0, c.title)}, {}, 10, c.boost, c.query);
    ASSERT_EQ(fused.size(), 1u);
    // A lone entry has rank 1, so its base is 1/61 in each row and any difference is the boost.
    EXPECT_NEAR(fused[0].score, 1.0 / 61 + (c.boosted ? c.boost : 0.0), 1e-12);
  }
}

TEST(FuseEvidenceRrfTest, LimitsAndEmptyLists) {
  EXPECT_TRUE(FuseEvidenceRrf({}, {}, 10, 0.15, "q").empty());
  EXPECT_TRUE(FuseEvidenceRrf({E("a")}, {E("b")}, 0, 0.15, "q").empty());
  EXPECT_TRUE(FuseEvidenceRrf({E("a")}, {E("b")}, -1, 0.15, "q").empty());
  // a and c both score 1/61 and b scores 1/62, so the limit of 2 drops b. The cut must come after
  // sorting: in order of appearance, a and b would be kept.
  EXPECT_THAT(Keys(FuseEvidenceRrf({E("a"), E("b")}, {E("c")}, 2, 0, "")), ElementsAre("a", "c"));
}

TEST(FuseEvidenceRrfTest, TiesKeepFirstSeenOrder) {
  const auto fused = FuseEvidenceRrf({E("p"), E("q")}, {E("r"), E("s")}, 10, 0, "");
  // p and r tie at 1/61, q and s at 1/62. Within each tie the entry from the first list comes
  // first.
  EXPECT_THAT(Keys(fused), ElementsAre("p", "r", "q", "s"));
}

TEST(FuseSubqueryEvidenceTest, ZeroOneAndThreeLists) {
  EXPECT_TRUE(FuseSubqueryEvidence({}, 8, 0.15, "q").empty());

  // A single list goes through the fusion too: the incoming 5.0 and 4.0 are replaced by rank
  // scores.
  const auto one = FuseSubqueryEvidence({{E("a", 5.0), E("b", 4.0)}}, 8, 0.0, "q");
  ASSERT_THAT(Keys(one), ElementsAre("a", "b"));
  EXPECT_NEAR(one[0].score, 1.0 / 61, 1e-12);  // re-scored by rank
  EXPECT_NEAR(one[1].score, 1.0 / 62, 1e-12);

  // Each fusion ranks the accumulated list by its current order: after the
  // first fusion [b, a, c], a enters the second fusion at rank 2 (not at its
  // rank 1 of the first list) and adds rank 2 of the third list; b keeps
  // only its new rank 1 and wins the tie with d by being seen first.
  const auto three =
      FuseSubqueryEvidence({{E("a"), E("b")}, {E("b"), E("c")}, {E("d"), E("a")}}, 2, 0.0, "q");
  ASSERT_THAT(Keys(three), ElementsAre("a", "b"));
  // a sums to 2/62 = 0.032258, ahead of 1/61 = 0.016393 for b. d equals b's score but falls to the
  // limit of 2.
  EXPECT_NEAR(three[0].score, 2.0 / 62, 1e-12);
  EXPECT_NEAR(three[1].score, 1.0 / 61, 1e-12);
}

// Shorter ids are used whole, and the "#" stays even when both are empty.
TEST(CiteTest, IdsAreCutTo8And6Bytes) {
  EXPECT_EQ(MakeCite("d1", "c1"), "d1#c1");
  EXPECT_EQ(MakeCite("0123456789", "abcdefgh"), "01234567#abcdef");
  EXPECT_EQ(MakeCite("", ""), "#");
}

TEST(TruncateUtf8BytesTest, Cases) {
  struct Case {
    std::string text;
    int32_t budget;
    std::string expected;
  };
  const std::string yen = "\xC2\xA5";        // 2 bytes
  const std::string zhong = "\xE4\xB8\xAD";  // 3 bytes
  // In the "ab" rows the 3-byte character fills bytes 2 to 4, so budgets 3 and 4 fall back to 2
  // and only 5 keeps it. In the 0xFF row the budget counts source bytes: a, 0xFF and b are three,
  // and the result has four because 0xFF is rewritten as two. That literal is split since a hex
  // escape would otherwise swallow the following b, c, d, e and f as digits.
  const std::vector<Case> cases = {
      {"hello", 0, ""},
      {"hello", -3, ""},
      {"hello", 5, "hello"},
      {"hello", 9, "hello"},
      {"hello", 3, "hel"},
      {"ab" + zhong + "cd", 3, "ab"},  // the cut falls inside the character
      {"ab" + zhong + "cd", 4, "ab"},
      {"ab" + zhong + "cd", 5, "ab" + zhong},
      {yen + yen, 3, yen},
      {"a\xFF"
       "bcdef",
       3,
       "a\xC3\xBF"
       "b"},                  // a cut text is sanitised
      {"a\xFF", 5, "a\xFF"},  // a whole one is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.budget));
    EXPECT_EQ(TruncateUtf8Bytes(c.text, c.budget), c.expected);
  }
}

TEST(BudgetPassTest, PerHitAndTotalBudgets) {
  // The text is plain ASCII, so no cut has to move back to a character boundary and the sizes come
  // out exact.
  auto with_text = [](const std::string& chunk, size_t bytes) {
    Evidence e = E(chunk);
    e.text = std::string(bytes, 'x');
    return e;
  };
  const std::vector<Evidence> three = {with_text("a", 80), with_text("b", 80), with_text("c", 80)};
  std::vector<Evidence> out;
  // a takes 80 of the 100 bytes, b gets the remaining 20, and c is left out because nothing
  // remains.
  AppendWithinBudget(three, 80, 100, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text.size(), 80u);
  EXPECT_EQ(out[1].text.size(), 20u);

  // The function adds to the list it is given, so out is emptied for each pass to be counted
  // alone.
  out.clear();
  // With a total of 0 the first hit is still added, with empty text, before the spent budget ends
  // the pass.
  AppendWithinBudget(three, 1200, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "");

  out.clear();
  // Three cuts of 30 bytes use 90 of 1000, so only the per-hit budget applies.
  AppendWithinBudget(three, 30, 1000, out);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& e : out) EXPECT_EQ(e.text.size(), 30u);
}

TEST(BuildContextTextTest, BlocksWithinTheBudget) {
  Evidence first = E("c1", 0, "Intro");
  first.cite = "d1#c1";
  first.text = "abc";
  Evidence second = E("c2");
  second.cite.clear();
  second.title.clear();
  second.text = "xyz";
  // Without a cite the chunk id goes between the brackets, and without a title the line ends right
  // after them.
  EXPECT_EQ(BuildContextText({first, second}, 1000), "[d1#c1] Intro\nabc\n\n[c2]\nxyz");

  // 17 bytes for the first block; the second (8 bytes + 2) must fit whole.
  EXPECT_EQ(BuildContextText({first, second}, 26), "[d1#c1] Intro\nabc");
  // 17 + 2 + 8 = 27 bytes, the smallest budget that holds both blocks; at 26 the second is dropped
  // whole, along with its separator.
  EXPECT_EQ(BuildContextText({first, second}, 27), "[d1#c1] Intro\nabc\n\n[c2]\nxyz");
  // Only the first block may be cut: 5 bytes of it remain instead of an empty text.
  EXPECT_EQ(BuildContextText({first, second}, 5), "[d1#c");
  EXPECT_EQ(BuildContextText({first, second}, 0), "");
  EXPECT_EQ(BuildContextText({}, 100), "");

  Evidence wide = first;
  wide.cite = "\xE4\xB8\xAD";  // the first block's cut moves back to "["
  EXPECT_EQ(BuildContextText({wide}, 2), "[");
}

TEST(SettingsTest, RequestAndConfigurationRules) {
  KnowledgeRuntimeConfig config;
  struct Case {
    const char* name;
    int32_t request_top_k;
    int32_t config_top_k;
    int32_t expected;
  };
  // A requested top_k of 0 or less gives way to the configured one, and the result is held between
  // 1 and 32: 100 becomes 32, and 0 with a configured 0 becomes 1.
  for (const auto& c : std::vector<Case>{{"zero", 0, 8, 8},
                                         {"negative", -3, 8, 8},
                                         {"too many", 100, 8, 32},
                                         {"config zero", 0, 0, 1},
                                         {"plain", 5, 8, 5}}) {
    SCOPED_TRACE(c.name);
    RetrieveRequest request;
    request.top_k = c.request_top_k;
    config.default_top_k = c.config_top_k;
    EXPECT_EQ(ResolveRetrieveSettings(request, config).top_k, c.expected);
  }
  // The loop left its last row's top_k in the shared config, so it is reset before the next group;
  // the same happens after the strategy rows.
  config = KnowledgeRuntimeConfig();

  struct StrategyCase {
    std::string request;
    std::string config;
    std::string expected;
    bool graph;
  };
  // Only an empty request falls back to the configured strategy. A name that isn't recognised
  // gives R1 even when R0 is configured, and names are case-sensitive, so "r0" gives R1 as well.
  // R3 runs as R2 with the graph flag set, whether it comes from the request or the configuration.
  for (const auto& c : std::vector<StrategyCase>{{"R0", "R1", "R0", false},
                                                 {"R2", "R1", "R2", false},
                                                 {"R3", "R1", "R2", true},
                                                 {"r1", "R0", "R1", false},
                                                 {"r0", "R0", "R1", false},
                                                 {"BM25", "R0", "R1", false},
                                                 {"", "R0", "R0", false},
                                                 {"", "R3", "R2", true}}) {
    SCOPED_TRACE(c.request + "/" + c.config);
    RetrieveRequest request;
    request.strategy = c.request;
    config.default_strategy = c.config;
    const auto s = ResolveRetrieveSettings(request, config);
    EXPECT_EQ(s.strategy, c.expected);
    EXPECT_EQ(s.graph, c.graph);
  }
  config = KnowledgeRuntimeConfig();

  RetrieveRequest request;
  request.include_context = false;
  request.include_trace = false;
  request.rerank_candidates = 0;
  request.top_k = 20;
  request.max_chars_per_hit = 0;
  request.max_total_chars = -1;
  auto s = ResolveRetrieveSettings(request, config);
  EXPECT_TRUE(s.include_context);  // ORed with defaults that are true
  EXPECT_TRUE(s.include_trace);
  EXPECT_EQ(s.pool_size, 20);  // raised to top_k
  // Limits of 0 or less count as not set: 0 gives 1200 per hit and -1 gives 6000 in total.
  EXPECT_EQ(s.max_chars_per_hit, 1200);
  EXPECT_EQ(s.max_total_chars, 6000);
  // With the configured flags off as well, both sides of each OR are false and the request's false
  // finally shows.
  config.default_include_context = false;
  config.default_include_trace = false;
  config.default_min_score = 0.25;
  s = ResolveRetrieveSettings(request, config);
  EXPECT_FALSE(s.include_context);
  EXPECT_FALSE(s.include_trace);
  // The request has not set a minimum score yet, so the configured 0.25 applies; the 0.5 set next
  // overrides it.
  EXPECT_EQ(s.min_score, 0.25);
  request.min_score = 0.5;
  request.rerank_candidates = 24;
  s = ResolveRetrieveSettings(request, config);
  EXPECT_EQ(s.min_score, 0.5);
  // 24 already exceeds the top_k of 20 and is kept as it is.
  EXPECT_EQ(s.pool_size, 24);
}

// Hits, top score and context size are alternatives: reaching one threshold is enough. A top score
// or context threshold of 0 is switched off rather than met by a value of 0, which is why two hits
// at 0.1 fail against 3 and 0.5 with a context threshold of 0. A hit threshold of 0 or less still
// asks for one hit.
TEST(AdequacyOkTest, Thresholds) {
  struct Case {
    int32_t hits;
    double top;
    int32_t context;
    int32_t min_hits;
    double min_top;
    int32_t min_context;
    bool ok;
  };
  const std::vector<Case> cases = {
      {1, 0.0, 0, 1, 0.0, 32, true},    // defaults: one hit suffices
      {0, 0.0, 100, 1, 0.0, 32, true},  // enough context alone
      {0, 0.0, 31, 1, 0.0, 32, false}, {0, 0.0, 0, 1, 0.0, 32, false},
      {2, 0.1, 0, 3, 0.5, 0, false},   {2, 0.5, 0, 3, 0.5, 0, true},  // the top score threshold
      {3, 0.0, 0, 3, 0.0, 0, true},    {1, 0.0, 0, 0, 0.0, 0, true},  // no thresholds: any hit
      {0, 0.0, 0, 0, 0.0, 0, false},   {1, 0.0, 0, -1, 0.0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdequacyOk(c.hits, c.top, c.context, c.min_hits, c.min_top, c.min_context), c.ok)
        << c.hits << " " << c.top << " " << c.context << " / " << c.min_hits << " " << c.min_top
        << " " << c.min_context;
  }
}

}  // namespace
}  // namespace vexa::modules::knowledge
