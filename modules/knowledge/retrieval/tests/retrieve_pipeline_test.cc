// The retrieval pipeline over a real SQLite store: strategies, access,
// degradations, rerank, budgets, trace delivery, quota, counters and audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "retrieval_test_support.h"
#include "src/retrieve_pipeline.h"
#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace vexa::modules::knowledge {
namespace {

using testing::BagOfWordsEmbeddingClient;
using testing::ChunkIds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeRuntime;
using testing::Hit;
using ::testing::Not;
using testing::Request;
using testing::ScriptedRerankClient;
using testing::StoreFixture;

// Drives whole retrieve calls through FakeRuntime against a seeded SQLite store and judges each
// answer by its evidence, trace stages, degraded reasons, counters, quota rows and audit lines.
// Most tests share this four-text corpus: it is stored with 64-dimension embeddings before each
// test, then a config value, a request field or a client is changed and the answer compared. Tests
// that need other row counts, dimensions or titles seed their own store or a second base. Exact
// expectations such as "vector_rows:4" and the budget sums rest on the number and length of these
// texts, so editing them moves results in many tests.
const std::vector<std::string> kPolicyTexts = {
    "The refund policy allows returns within thirty days of delivery.",
    "Shipping usually takes five business days for standard delivery.",
    "Gift cards cannot be refunded or exchanged for cash.",
    "Our support team answers refund questions by email.",
};

// GoogleTest builds a new object of this class for each test, so no stored row carries over from
// one test to the next. Within a test, the runtimes made by Runtime() share one store and one
// embedder, while counters, audits and traces belong to each runtime.
class RetrievePipelineTest : public ::testing::Test {
 protected:
  // The HNSW cache is cleared by a free function, apart from any store. Without this, an index
  // left by an earlier test could hide the rebuild that HnswPathIsReportedInStagesAndCounters
  // expects on its first call.
  void SetUp() override {
    HnswCacheClear();
    embedder = std::make_shared<BagOfWordsEmbeddingClient>(64);
    fixture.AddBase("kb1", "t1");
    // Seeding embeds each of the four chunks, so the embedder's call count stands at 4 when a test
    // body begins.
    fixture.AddDocument("doc-policy", "kb1", "t1", "Store Policy", kPolicyTexts, embedder.get());
  }

  // Takes the config by value, so a test can go on changing its own copy and build the next
  // runtime from it. The runtime keeps a reference to the fixture's store and must not outlive the
  // fixture. No reranker is set here; a test that wants one assigns it afterwards.
  std::unique_ptr<FakeRuntime> Runtime(KnowledgeRuntimeConfig config = {}) {
    auto runtime = std::make_unique<FakeRuntime>(fixture.store(), std::move(config));
    runtime->embedder = embedder;
    return runtime;
  }

  StoreFixture fixture;
  std::shared_ptr<BagOfWordsEmbeddingClient> embedder;
};

TEST_F(RetrievePipelineTest, R1FusesCitedEvidenceWithinTheBudget) {
  auto runtime = Runtime();
  auto request = Request("t1", "refund policy");
  // The four texts hold 64 + 64 + 52 + 51 = 231 characters, so a budget of 150 cannot take them
  // all and the limits checked below really bind.
  request.max_total_chars = 150;
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  const RetrieveResponse& r = answer.value;
  EXPECT_EQ(r.strategy_applied, "R1");
  EXPECT_FALSE(r.degraded);
  EXPECT_THAT(r.request_id, ::testing::StartsWith("ret_"));
  EXPECT_EQ(r.trace.request_id, r.request_id);
  // The model id in the answer is the one the query was embedded with. It stays empty when vectors
  // play no part, as HashStubAnswersR0DegradedOnce checks.
  EXPECT_EQ(r.embedding_model_id, "bow-test-64");
  ASSERT_FALSE(r.evidence.empty());
  EXPECT_EQ(r.evidence[0].chunk_id, "doc-policy-c0");  // in both lists, first in both
  EXPECT_EQ(r.evidence[0].object_id, "doc-policy-o0");
  // A cite is the first eight characters of the document id, a hash sign and the first six of the
  // object id: "doc-policy" gives "doc-poli" and "doc-policy-o0" gives "doc-po".
  EXPECT_EQ(r.evidence[0].cite, "doc-poli#doc-po");
  EXPECT_EQ(r.evidence[0].title, "Store Policy");
  EXPECT_EQ(r.evidence[0].knowledge_base_id, "kb1");
  // Fused score of ranks 1 and 1 plus the title boost ("policy" in the title).
  EXPECT_NEAR(r.evidence[0].score, 2.0 / 61 + 0.15, 1e-9);
  size_t total = 0;
  for (const auto& e : r.evidence) total += e.text.size();
  EXPECT_LE(total, 150u);
  // The context carries a cite and title line above the text, and those header characters count
  // against the same 150.
  EXPECT_LE(r.context_text.size(), 150u);
  EXPECT_THAT(r.context_text, ::testing::StartsWith("[doc-poli#doc-po] Store Policy\n"));
  // The vector stages come before "fts" and "embed" in the list. The match is exact, so a stage
  // that is added, renamed or moved fails here.
  EXPECT_THAT(r.trace.stages, ElementsAre("start", "vector_rows:4", "vector_brute", "fts", "embed",
                                          "merge", "context"));
  EXPECT_GT(r.trace.fts_candidates, 0);
  EXPECT_EQ(r.trace.vec_candidates, 4);
  // Full text finds chunks that the vector search also returns. Merging joins them by chunk, so
  // the result is 4 and not the sum of both candidate counts.
  EXPECT_EQ(r.trace.merged_candidates, 4);
  EXPECT_EQ(r.trace.returned, static_cast<int32_t>(r.evidence.size()));
  EXPECT_TRUE(r.trace.adequacy_ok);
  EXPECT_EQ(r.trace.strategy_applied, "R1");
  EXPECT_EQ(runtime->counter(KrCounter::kRetrieve), 1);
  EXPECT_EQ(runtime->counter(KrCounter::kRetrieveDegraded), 0);
  // The day in the quota key is a literal, so this check relies on the test runtime's clock
  // standing on that day in every run.
  EXPECT_EQ(fixture.store().GetQuota("t1", "20240102", "retrieves"), 1);
}

TEST_F(RetrievePipelineTest, R0UsesFullTextOnlyBestRankFirst) {
  auto runtime = Runtime();
  auto request = Request("t1", "refund");
  request.strategy = "R0";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_EQ(r.strategy_applied, "R0");
  EXPECT_FALSE(r.degraded);
  // R0 is asked for here and not fallen back to, so there are no vector or "embed" stages and the
  // answer is not degraded.
  EXPECT_THAT(r.trace.stages, ElementsAre("start", "fts", "merge", "context"));
  EXPECT_EQ(embedder->calls.load(), 4);  // only the seeding embedded
  ASSERT_GE(r.evidence.size(), 2u);
  // Scores are negated bm25 ranks: best (highest) first.
  for (size_t i = 1; i < r.evidence.size(); ++i) {
    EXPECT_GE(r.evidence[i - 1].score, r.evidence[i].score);
  }
  // SQLite's bm25 gives better matches a lower, negative number. Negating it makes higher better
  // and leaves the best hit above zero.
  EXPECT_GT(r.evidence[0].score, 0.0);
}

TEST_F(RetrievePipelineTest, HashStubAnswersR0DegradedOnce) {
  auto runtime = Runtime();
  // The stub has the same 64 dimensions as the stored rows, so a dimension mismatch cannot be what
  // turns the vectors off. The pipeline recognises the stub itself, as the skip stage below shows.
  runtime->embedder = std::make_shared<HashStubEmbeddingClient>(64);
  const auto answer = runtime->Retrieve(Request("t1", "refund policy"));
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_EQ(r.strategy_applied, "R0");
  EXPECT_TRUE(r.degraded);
  // The exact match also proves that the reason is listed once and not repeated for each step that
  // goes without vectors.
  EXPECT_THAT(r.degraded_reasons, ElementsAre("embedding_unavailable"));
  EXPECT_THAT(r.trace.stages, Contains("vector_skipped_hash_stub"));
  EXPECT_THAT(r.trace.stages, Not(Contains("vector_brute")));
  EXPECT_EQ(r.embedding_model_id, "");
  EXPECT_EQ(runtime->counter(KrCounter::kRetrieveDegraded), 1);
}

TEST_F(RetrievePipelineTest, MissingOrFailingEmbeddingClientDegrades) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "missing");
    auto runtime = Runtime();
    // The null branch becomes an empty shared_ptr and replaces the client set by Runtime(). A
    // missing client and one that fails on every call must end in the same R0 answer with the same
    // reason.
    runtime->embedder = failing ? std::make_shared<testing::FailingEmbeddingClient>() : nullptr;
    const auto answer = runtime->Retrieve(Request("t1", "refund"));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value.strategy_applied, "R0");
    EXPECT_THAT(answer.value.degraded_reasons, ElementsAre("embedding_unavailable"));
    EXPECT_FALSE(answer.value.evidence.empty());
  }
}

TEST_F(RetrievePipelineTest, NoReadableBaseGivesTheEarlyAnswer) {
  fixture.AddBase("kb-private", "t1", "private");
  fixture.AddBase("kb-other", "t2");
  // This text would match "refund" strongly, so an empty answer for kb-other shows that access and
  // not relevance kept it out.
  fixture.AddDocument("doc-other", "kb-other", "t2", "Other", {"refund refund"});
  struct Case {
    const char* name;
    std::string tenant;
    std::vector<std::string> bases;
    std::string strategy;
    std::string applied;
  };
  // Each case leaves no base to search. An R3 request that ends this early is reported as R2,
  // while an R3 run whose graph step merely finds nothing keeps the name R3, as
  // NothingNewRecordsTheEmptyStage shows.
  const std::vector<Case> cases = {
      {"other tenant's base", "t1", {"kb-other"}, "R1", "R1"},
      {"unknown base", "t1", {"kb-none"}, "R0", "R0"},
      {"private base without grant", "t1", {"kb-private"}, "R1", "R1"},
      {"tenant without bases", "t9", {}, "R3", "R2"},
  };
  auto runtime = Runtime();
  int64_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(c.tenant, "refund", c.bases);
    request.strategy = c.strategy;
    request.include_trace = false;
    const auto answer = runtime->Retrieve(request);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer.value.evidence.empty());
    // Having nothing to read is a normal answer and not a degradation: the call succeeds with
    // empty evidence.
    EXPECT_FALSE(answer.value.degraded);
    EXPECT_EQ(answer.value.strategy_applied, c.applied);
    EXPECT_EQ(answer.value.trace.strategy_applied, c.applied);
    EXPECT_THAT(answer.value.trace.stages, ElementsAre("start"));  // kept despite include_trace
    // An early answer still counts as a retrieve, so the counter goes up by one in each case.
    EXPECT_EQ(runtime->counter(KrCounter::kRetrieve), ++calls);
  }
  // Early answers write no audit line. TraceDelivery, with the same audit settings, gets one from
  // the first full answer of a runtime.
  EXPECT_TRUE(runtime->audits().empty());
  // The quota is charged even for a tenant that has no base at all.
  EXPECT_EQ(fixture.store().GetQuota("t9", "20240102", "retrieves"), 1);
}

TEST_F(RetrievePipelineTest, ReadableBasesKeepRequestOrderAndRepeats) {
  fixture.AddBase("kb2", "t1");
  fixture.AddDocument("doc-two", "kb2", "t1", "Two", {"refund desk opening hours"});
  auto runtime = Runtime();
  // "kb-none" does not exist. A list of nothing but unknown bases ends in the early answer, but
  // here the unknown one is dropped and the other two are searched.
  auto request = Request("t1", "refund", {"kb2", "kb-none", "kb1"});
  request.strategy = "R0";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  // Both checks go by membership, so they hold wherever bm25 ranks the two chunks.
  EXPECT_THAT(ChunkIds(answer.value.evidence), Contains("doc-two-c0"));
  EXPECT_THAT(ChunkIds(answer.value.evidence), Contains("doc-policy-c0"));
}

TEST_F(RetrievePipelineTest, BadInputIsRefusedBeforeTheQuota) {
  KnowledgeRuntimeConfig config;
  config.daily_retrieve_quota = 1;
  auto runtime = Runtime(config);
  // Uses up the whole quota of 1 beforehand. If the quota were checked first, the blank query of
  // t1 would come back as kQuotaExceeded, so the kInvalidArgument below proves the order.
  ASSERT_TRUE(fixture.store().IncrQuota("t1", "20240102", "retrieves").ok());
  for (const auto& request : {Request("t1", ""), Request("", "refund")}) {
    const auto answer = runtime->Retrieve(request);
    EXPECT_EQ(answer.error.code, KnowledgeErrorCode::kInvalidArgument);
    EXPECT_EQ(answer.error.message, "tenant_id/query required");
  }
  EXPECT_EQ(runtime->counter(KrCounter::kQuotaExceeded), 0);
  // A refused request is not counted as a retrieve and leaves no audit line.
  EXPECT_EQ(runtime->counter(KrCounter::kRetrieve), 0);
  EXPECT_TRUE(runtime->audits().empty());
}

TEST_F(RetrievePipelineTest, QuotaRefusesTheSixthCall) {
  KnowledgeRuntimeConfig config;
  config.daily_retrieve_quota = 5;
  auto runtime = Runtime(config);
  // Each call raises the count by one, from 0 to 5, and the fifth is still allowed because the
  // limit itself may be reached.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime->Retrieve(Request("t1", "refund")).ok()) << i;
  const auto refused = runtime->Retrieve(Request("t1", "refund policy"));
  EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kQuotaExceeded);
  EXPECT_EQ(refused.error.message, "daily retrieve quota");
  EXPECT_EQ(runtime->counter(KrCounter::kQuotaExceeded), 1);
  EXPECT_EQ(runtime->counter(KrCounter::kRetrieve), 5);
  // The refused sixth call does not raise the stored count, so it stays at the limit.
  EXPECT_EQ(fixture.store().GetQuota("t1", "20240102", "retrieves"), 5);
  const auto audits = runtime->audits();
  ASSERT_FALSE(audits.empty());
  // Takes the last line because the answered calls before the refusal may have written "retrieve"
  // lines of their own.
  EXPECT_EQ(audits.back().event, "retrieve_quota_exceeded");
  // "refund policy" has 13 characters. Comparing the whole object shows that the line holds the
  // query's length and nothing else, so the query text does not reach the audit log.
  EXPECT_EQ(audits.back().detail, (nlohmann::json{{"query_len", 13}}));
  // Another tenant has its own count.
  EXPECT_TRUE(runtime->Retrieve(Request("t2", "refund")).ok());
}

TEST_F(RetrievePipelineTest, AuditEveryTenthAnswer) {
  KnowledgeRuntimeConfig config;
  config.audit_retrieve_every = 10;
  auto runtime = Runtime(config);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(runtime->Retrieve(Request("t1", "refund")).ok());
  std::vector<int64_t> audited_at;
  for (const auto& line : runtime->audits()) {
    EXPECT_EQ(line.event, "retrieve");
    audited_at.push_back(line.retrieve_count);
  }
  // The line is written before the counter takes in the current answer: the tenth call sees 9
  // earlier ones, the twentieth 19 and the thirtieth 29. Moving the increment ahead of the audit
  // would give 10, 20 and 30.
  EXPECT_THAT(audited_at, ElementsAre(9, 19, 29));

  config.audit_retrieve_every = 1;
  // A new runtime starts with its counters at zero, so with an interval of 1 its very first answer
  // is audited.
  auto every = Runtime(config);
  auto request = Request("t1", "refund policy");
  request.strategy = "R2";
  ASSERT_TRUE(every->Retrieve(request).ok());
  ASSERT_EQ(every->audits().size(), 1u);
  const nlohmann::json detail = every->audits()[0].detail;
  EXPECT_EQ(detail["strategy"], "R2");
  EXPECT_EQ(detail["query_len"], 13);
  EXPECT_EQ(detail["has_context"], true);
  EXPECT_EQ(detail["adequacy_ok"], true);
  // The query has no separator to split at, so R2 plans it as a single sub-query.
  EXPECT_EQ(detail["subqueries"], 1);
  EXPECT_EQ(detail["degraded"], false);
  // Trace files are not switched on in this config, so there is no file to refer to.
  EXPECT_EQ(detail["trace_ref"], "");
  EXPECT_GT(detail["hits"].get<int>(), 0);

  // The switch wins over the interval: audit_retrieve_every is still 1, yet nothing is written.
  config.audit_enabled = false;
  auto off = Runtime(config);
  ASSERT_TRUE(off->Retrieve(Request("t1", "refund")).ok());
  EXPECT_TRUE(off->audits().empty());
}

TEST_F(RetrievePipelineTest, TraceDelivery) {
  KnowledgeRuntimeConfig config;
  config.write_trace_files = true;
  auto runtime = Runtime(config);
  const auto with_trace = runtime->Retrieve(Request("t1", "refund"));
  ASSERT_TRUE(with_trace.ok());
  // The reference is a relative path built from the request id, so an answer can be matched to its
  // trace file by id alone.
  EXPECT_EQ(with_trace.value.trace_ref, "traces/" + with_trace.value.request_id + ".json");
  ASSERT_EQ(runtime->traces().size(), 1u);
  EXPECT_EQ(runtime->traces()[0].request_id, with_trace.value.request_id);
  EXPECT_EQ(runtime->traces()[0].stages, with_trace.value.trace.stages);

  // Trace files stay switched on in this config. With the default and the request's own flag both
  // off, the trace is left out of the answer and no file is written either.
  config.default_include_trace = false;
  auto quiet = Runtime(config);
  auto request = Request("t1", "refund");
  request.include_trace = false;
  const auto without = quiet->Retrieve(request);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without.value.trace_ref, "");
  EXPECT_TRUE(quiet->traces().empty());
  // Stands for a stripped trace: default values with only the request id filled in. The answer's
  // trace must look like this although evidence was returned, so "returned" is 0 while the
  // evidence list is not empty.
  RetrievalTrace bare;
  bare.request_id = without.value.request_id;
  EXPECT_EQ(without.value.trace.request_id, bare.request_id);
  EXPECT_TRUE(without.value.trace.stages.empty());
  EXPECT_EQ(without.value.trace.returned, 0);
  EXPECT_FALSE(without.value.evidence.empty());
  ASSERT_EQ(quiet->audits().size(), 1u);
  EXPECT_EQ(quiet->audits()[0].detail["adequacy_ok"], true);  // kept for the audit
}

TEST_F(RetrievePipelineTest, RerankReordersAndReplacesScores) {
  KnowledgeRuntimeConfig config;
  config.rerank_mode = "on";
  config.rerank_model = "rr-model";
  // One scripted reply of the reranker and the order it must lead to. The expected numbers are
  // positions in the fused list, because the chunk ids there depend on bm25.
  struct Case {
    const char* name;
    std::vector<RerankHit> hits;
    bool fail;
    std::vector<int> expected;  // positions in the fused list; empty: unchanged
  };
  // Hits choose entries by index. In the first case index 2 leads, -1 is dropped and 0 follows, so
  // two entries remain and those not named are gone. A repeated index yields its entry twice. If
  // no index is usable, or the call fails, the fused list stays as it was.
  const std::vector<Case> cases = {
      {"reordered", {Hit(2, 0.9), Hit(-1, 0.7), Hit(0, 0.5)}, false, {2, 0}},
      {"repeated index", {Hit(1, 0.9), Hit(1, 0.8)}, false, {1, 1}},
      {"only out of range", {Hit(-1, 0.9), Hit(99, 0.8)}, false, {}},
      {"failing", {}, true, {}},
  };
  auto request = Request("t1", "refund policy delivery");
  request.strategy = "R0";
  // Rerank is on in this config but no client is set, so this answer gives the plain fused order
  // that the cases index into.
  auto plain = Runtime(config);
  const auto fused = plain->Retrieve(request);
  ASSERT_TRUE(fused.ok());
  // The first case refers to position 2, so the baseline needs at least three entries.
  ASSERT_GE(fused.value.evidence.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = Runtime(config);
    auto reranker = std::make_shared<ScriptedRerankClient>();
    reranker->hits = c.hits;
    reranker->fail = c.fail;
    runtime->reranker = reranker;
    const auto answer = runtime->Retrieve(request);
    ASSERT_TRUE(answer.ok());
    const auto& r = answer.value;
    ASSERT_EQ(reranker->seen.size(), 1u);
    EXPECT_EQ(reranker->seen[0].model, "rr-model");
    EXPECT_EQ(reranker->seen[0].top_n, 8);
    EXPECT_EQ(reranker->seen[0].tenant_id, "t1");
    EXPECT_EQ(reranker->seen[0].documents.size(), fused.value.evidence.size());
    if (c.fail) {
      // A failed rerank only degrades the answer: the call still succeeds and the evidence keeps
      // its fused order.
      EXPECT_THAT(r.degraded_reasons, ElementsAre("rerank_unavailable"));
      EXPECT_EQ(runtime->counter(KrCounter::kRerankFail), 1);
      EXPECT_THAT(r.trace.stages, Not(Contains("rerank:scripted")));
    } else {
      EXPECT_FALSE(r.degraded);
      // A reply with nothing but indexes out of range still counts as a successful rerank,
      // although it changes nothing.
      EXPECT_EQ(runtime->counter(KrCounter::kRerankOk), 1);
      EXPECT_THAT(r.trace.stages, Contains("rerank:scripted"));
    }
    if (c.expected.empty()) {
      EXPECT_EQ(ChunkIds(r.evidence), ChunkIds(fused.value.evidence));
    } else {
      std::vector<std::string> expected;
      for (int i : c.expected)
        expected.push_back(fused.value.evidence[static_cast<size_t>(i)].chunk_id);
      EXPECT_THAT(ChunkIds(r.evidence), ElementsAreArray(expected));
      // The reranker's score takes the place of the fused one: in the reordered case the first
      // entry carries 0.9 and no bm25 value.
      EXPECT_EQ(r.evidence[0].score, c.hits[0].score);
      EXPECT_EQ(r.trace.after_rerank, 2);
    }
  }
  // rerank_mode "off" never calls the client.
  auto off = Runtime();
  auto reranker = std::make_shared<ScriptedRerankClient>();
  off->reranker = reranker;
  ASSERT_TRUE(off->Retrieve(request).ok());
  EXPECT_TRUE(reranker->seen.empty());
}

TEST_F(RetrievePipelineTest, MinScoreKeepsEqualScores) {
  auto e = [](const char* id, double score) {
    Evidence x;
    x.chunk_id = id;
    x.score = score;
    return x;
  };
  std::vector<Evidence> list = {e("a", 0.7), e("b", 0.5), e("c", 0.49999), e("d", 0.5)};
  // The bound is inclusive and the order is kept: both entries at 0.5 stay, and only 0.49999 goes.
  FilterByMinScore(list, 0.5);
  EXPECT_THAT(ChunkIds(list), ElementsAre("a", "b", "d"));

  // Fused scores without a title match stay below 2/61: min_score 0.1 keeps
  // only the entries whose title matched.
  fixture.AddDocument("doc-untitled", "kb1", "t1", "", {"refund for broken items"}, embedder.get());
  auto runtime = Runtime();
  auto request = Request("t1", "refund policy");
  // A title match adds 0.15 and so clears 0.1 at any rank, as "policy" does in "Store Policy". The
  // untitled chunk reaches at most 2/61, about 0.033, even if it is first in both lists.
  request.min_score = 0.1;
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_THAT(answer.value.trace.stages, Contains("min_score"));
  EXPECT_THAT(ChunkIds(answer.value.evidence), Not(Contains("doc-untitled-c0")));
  for (const auto& x : answer.value.evidence) EXPECT_GE(x.score, 0.1);
  // The trace count is taken after the filter, and here no later step removes any more entries.
  EXPECT_EQ(answer.value.trace.after_min_score, static_cast<int32_t>(answer.value.evidence.size()));
}

TEST_F(RetrievePipelineTest, BudgetsOfTheAnswer) {
  auto runtime = Runtime();
  auto request = Request("t1", "refund delivery policy cards");
  request.strategy = "R0";
  request.max_chars_per_hit = 20;
  // The per-hit limit cuts each text to 20 first. Two hits use 40 of the 50 characters, the third
  // gets the 10 that are left, and the fourth match finds no budget and is dropped.
  request.max_total_chars = 50;
  auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer.value.evidence.size(), 3u);
  EXPECT_EQ(answer.value.evidence[0].text.size(), 20u);
  EXPECT_EQ(answer.value.evidence[1].text.size(), 20u);
  EXPECT_EQ(answer.value.evidence[2].text.size(), 10u);
  EXPECT_LE(answer.value.context_text.size(), 50u);

  KnowledgeRuntimeConfig config;
  // With the default and the request both at 0 the budget really is zero. The best hit is still
  // returned, with its text cut to nothing, and the list ends there.
  config.default_max_total_chars = 0;
  auto zero = Runtime(config);
  request.max_total_chars = 0;
  answer = zero->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer.value.evidence.size(), 1u);
  EXPECT_EQ(answer.value.evidence[0].text, "");
  EXPECT_EQ(answer.value.context_text, "");

  request.max_total_chars = 6000;
  // The total budget is now far above two texts of 20 characters, so top_k is the limit that
  // decides the length.
  request.top_k = 2;
  answer = runtime->Retrieve(request);
  EXPECT_EQ(answer.value.evidence.size(), 2u);
}

TEST_F(RetrievePipelineTest, QueriesOfSearchSyntaxAlwaysAnswer) {
  auto runtime = Runtime();
  // These strings hold what SQLite's full-text query language treats as operators, unbalanced
  // quotes, LIKE wildcards, an SQL fragment and bytes that are not valid UTF-8. Each must reach
  // the search as plain words or as nothing and never surface as a query error; an empty answer is
  // fine.
  for (const char* query : {"refund AND OR NOT", "\"refund", "\"\"", "*", "%%", "?!.,;",
                            "NEAR(a b)", "refund*", "' OR 1=1 --", "\xFF\xFE"}) {
    SCOPED_TRACE(query);
    for (const char* strategy : {"R0", "R1", "R2"}) {
      auto request = Request("t1", query);
      request.strategy = strategy;
      const auto answer = runtime->Retrieve(request);
      ASSERT_TRUE(answer.ok()) << answer.error.message;
    }
  }
}

TEST_F(RetrievePipelineTest, ObjectlessChunkCitesItsChunkId) {
  // Inserts a chunk without an object row, which AddDocument would have given it. The answer then
  // uses the chunk id as object id, while the title still comes from the document.
  ASSERT_TRUE(
      fixture.store()
          .InsertChunk("loose-1", "doc-policy", "kb1", "t1", 9, "zebra crossing rules", 1, "{}")
          .ok());
  auto runtime = Runtime();
  auto request = Request("t1", "zebra");
  // Full text alone finds just this chunk. A vector search would add the embedded policy chunks
  // and break the count of one.
  request.strategy = "R0";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer.value.evidence.size(), 1u);
  EXPECT_EQ(answer.value.evidence[0].object_id, "loose-1");
  EXPECT_EQ(answer.value.evidence[0].title, "Store Policy");
}

TEST_F(RetrievePipelineTest, ObjectLookupOfAHitUsesAnIndex) {
  // Every full-text hit looks up its object by chunk id; without an index
  // each lookup scans the whole object table.
  sqlite3* db = nullptr;
  // Opens a second connection to the fixture's database file, so the plan is made against the
  // schema that the store itself created.
  ASSERT_EQ(sqlite3_open((fixture.dir() / "edge.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* plan = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "EXPLAIN QUERY PLAN SELECT id FROM knowledge_object WHERE "
                               "chunk_id='x' LIMIT 1",
                               -1, &plan, nullptr),
            SQLITE_OK);
  std::string detail;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
    detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
  }
  sqlite3_finalize(plan);
  sqlite3_close(db);
  // SQLite words a full scan as "SCAN" without an index. An index that also held the id column
  // would be reported as "USING COVERING INDEX", which this text does not match.
  EXPECT_THAT(detail, ::testing::HasSubstr("USING INDEX"));
}

TEST_F(RetrievePipelineTest, VectorRowsOfAnotherDimensionAreSkipped) {
  StoreFixture other;
  other.AddBase("kb1", "t1");
  // Stores 16-dimension rows, while the query below is embedded with 64. No row can be compared,
  // so the answer falls back to R0 just as if there were no embedding client.
  auto small = std::make_shared<BagOfWordsEmbeddingClient>(16);
  other.AddDocument("doc", "kb1", "t1", "Doc", kPolicyTexts, small.get());
  FakeRuntime runtime(other.store());
  runtime.embedder = embedder;  // 64 dimensions
  const auto answer = runtime.Retrieve(Request("t1", "refund policy"));
  ASSERT_TRUE(answer.ok());
  EXPECT_THAT(answer.value.trace.stages, Contains("vector_dim_mismatch_skip"));
  EXPECT_EQ(answer.value.strategy_applied, "R0");
  EXPECT_THAT(answer.value.degraded_reasons, ElementsAre("embedding_unavailable"));
  EXPECT_EQ(answer.value.trace.vec_candidates, 0);
}

TEST_F(RetrievePipelineTest, StoredVectorsThatHoldNothingAreLeftOutOrScoredZero) {
  // A short BLOB reads back empty; inf and NaN score 0 and rank last.
  const float inf = std::numeric_limits<float>::infinity();
  // This row has two values instead of 64, so it drops out of the search and is not among the
  // candidates counted below.
  fixture.AddEmbedding("doc-policy-c1", "doc-policy-o1", {inf, 1.0f});
  std::vector<float> nan_row(64, std::numeric_limits<float>::quiet_NaN());
  fixture.AddEmbedding("doc-policy-c2", "doc-policy-o2", nan_row);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fixture.dir() / "edge.sqlite").c_str(), &db), SQLITE_OK);
    // Four bytes make a single float. Only the blob is replaced, so the rest of the row still
    // looks like a normal embedding.
    ASSERT_EQ(
        sqlite3_exec(db, "UPDATE embedding SET vector=x'00000000' WHERE chunk_id='doc-policy-c3'",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  auto runtime = Runtime();
  const auto answer = runtime->Retrieve(Request("t1", "refund policy"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value.strategy_applied, "R1");
  // Of the four seeded rows, c1 has the wrong length and c3 a blob that is too short, which leaves
  // 4 - 2 = 2.
  EXPECT_EQ(answer.value.trace.vec_candidates, 2);  // c0 and the NaN row
  // NaN compares false with every number, so a single such score would upset both the ordering and
  // a min_score filter.
  for (const auto& e : answer.value.evidence) EXPECT_TRUE(std::isfinite(e.score));
}

TEST_F(RetrievePipelineTest, LargeRowSetsAreCountedWarnedAndCapped) {
  StoreFixture big;
  big.AddBase("kb", "t1");
  // Creates the document that the bulk rows below belong to. It gets no embedder, so its own chunk
  // adds no vector row and the total is exactly 60000.
  big.AddDocument("doc", "kb", "t1", "Big", {"seed"});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((big.dir() / "edge.sqlite").c_str(), &db), SQLITE_OK);
    // One transaction covers all 120000 inserts; otherwise SQLite would commit each statement by
    // itself and the test would take far longer.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* chunk = nullptr;
    sqlite3_stmt* emb = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text)"
                       " VALUES(?,'doc','kb','t1',?,?)",
                       -1, &chunk, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO embedding(chunk_id,knowledge_object_id,model_id,dim,vector,"
                       "created_at_ms) VALUES(?,'','m',4,?,1)",
                       -1, &emb, nullptr);
    for (int i = 0; i < 60000; ++i) {
      const std::string id = "r" + std::to_string(i);
      // Row 55000 points exactly along the query; all others elsewhere.
      const float v[4] = {i == 55000 ? 1.0f : 0.0f, 1.0f, static_cast<float>(i % 7), 0.5f};
      // SQLITE_TRANSIENT makes SQLite copy the bytes. Resetting a statement does not clear its
      // bindings, and both the id and the vector go out of scope at the end of each pass.
      sqlite3_bind_text(chunk, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(chunk, 2, i);
      sqlite3_bind_text(chunk, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(chunk), SQLITE_DONE);
      sqlite3_reset(chunk);
      sqlite3_bind_text(emb, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // Binds 16 bytes, four floats, which agrees with the dim of 4 in the insert statement.
      sqlite3_bind_blob(emb, 2, v, sizeof v, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(emb), SQLITE_DONE);
      sqlite3_reset(emb);
    }
    sqlite3_finalize(chunk);
    sqlite3_finalize(emb);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Query vector (1, 0, 0, 0): only row 55000 would score above 0.
  class AxisClient : public IKrEmbeddingClient {
   public:
    KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest&) override {
      EmbedResult r;
      r.model = "axis";
      // Along this axis a row's dot product is simply its first component, which is 0 for all rows
      // but r55000.
      r.vector = {1.0f, 0.0f, 0.0f, 0.0f};
      r.dims = 4;
      return KnowledgeStatusOr<EmbedResult>::Ok(std::move(r));
    }
  };
  KnowledgeRuntimeConfig config;
  // Forces the full scan, because the scan cap is what this test is about. In the default mode a
  // set of only 600 rows already goes through the HNSW index, as the next test shows.
  config.vector_mode = "brute";
  FakeRuntime runtime(big.store(), config);
  runtime.embedder = std::make_shared<AxisClient>();
  const auto answer = runtime.Retrieve(Request("t1", "anything"));
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_THAT(r.trace.stages, Contains("vector_rows:60000"));
  EXPECT_THAT(r.trace.stages, Contains("vector_scale_warn"));
  EXPECT_THAT(r.degraded_reasons, ElementsAre("vector_scan_capped"));
  EXPECT_EQ(runtime.counter(KrCounter::kVectorScaleWarn), 1);
  EXPECT_EQ(runtime.counter(KrCounter::kVectorScanCapped), 1);
  // A capped scan is still a vector search, so the strategy stays R1 although the answer is marked
  // as degraded.
  EXPECT_EQ(r.strategy_applied, "R1");
  EXPECT_EQ(r.trace.vec_candidates, 32);
  for (const auto& e : r.evidence) {
    EXPECT_NE(e.chunk_id, "r55000");  // beyond the scan cap, so never searched
  }
}

TEST_F(RetrievePipelineTest, HnswPathIsReportedInStagesAndCounters) {
  StoreFixture many;
  many.AddBase("kb", "t1");
  std::vector<std::string> texts;
  // 600 rows are enough for the default mode to choose the index, while the four policy rows are
  // scanned one by one.
  for (int i = 0; i < 600; ++i) texts.push_back("item " + std::to_string(i) + " refund words");
  many.AddDocument("doc", "kb", "t1", "Many", texts, embedder.get());
  FakeRuntime runtime(many.store());
  runtime.embedder = embedder;
  auto first = runtime.Retrieve(Request("t1", "item 17 refund"));
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(first.value.trace.stages, Contains("vector_hnsw"));
  EXPECT_THAT(first.value.trace.stages, Contains("vector_ann_rebuild"));
  auto second = runtime.Retrieve(Request("t1", "item 18 refund"));
  EXPECT_THAT(second.value.trace.stages, Not(Contains("vector_ann_rebuild")));
  EXPECT_EQ(runtime.counter(KrCounter::kVectorAnnRebuild), 1);
  // Both queries count as index hits, including the first one, which had to build the index before
  // using it.
  EXPECT_EQ(runtime.counter(KrCounter::kVectorAnnHits), 2);
}

TEST_F(RetrievePipelineTest, R2SearchesEachPlannedSubqueryAndSumsTheirCounts) {
  auto runtime = Runtime();
  // The question mark splits the text, so the plan holds the whole query first and then its two
  // parts.
  const std::string query = "refund policy? gift cards";
  auto request = Request("t1", query);
  request.strategy = "R2";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_EQ(r.strategy_applied, "R2");
  EXPECT_THAT(r.trace.subqueries, ElementsAre(query, "refund policy", "gift cards"));
  // Each of the three sub-queries adds its own pair of vector stages, whereas "fts", "embed" and
  // "merge" appear once for all of them.
  EXPECT_THAT(r.trace.stages,
              ElementsAre("start", "plan:heuristic", "vector_rows:4", "vector_brute",
                          "vector_rows:4", "vector_brute", "vector_rows:4", "vector_brute", "fts",
                          "embed", "merge", "context", "adequacy_ok"));
  EXPECT_TRUE(r.trace.adequacy_ok);
  EXPECT_EQ(runtime->counter(KrCounter::kAgenticRetrieve), 1);
  // Each sub-query's own gathering, seen through an R1 retrieve of it alone.
  int32_t fts = 0, vec = 0;
  for (const std::string& subquery : r.trace.subqueries) {
    const auto single = runtime->Retrieve(Request("t1", subquery));
    ASSERT_TRUE(single.ok());
    fts += single.value.trace.fts_candidates;
    vec += single.value.trace.vec_candidates;
  }
  EXPECT_EQ(r.trace.fts_candidates, fts);
  EXPECT_EQ(r.trace.vec_candidates, vec);
  // Three sub-queries with four rows each give 12. The counts are summed before merging, so a
  // chunk found by several sub-queries is counted each time.
  EXPECT_EQ(vec, 12);
  ASSERT_FALSE(r.evidence.empty());
}

TEST_F(RetrievePipelineTest, R2PlansAtMostTheConfiguredSubqueries) {
  struct Case {
    int32_t configured;
    size_t planned;
  };
  // The query offers three sub-queries. Limits of 1 and 2 cut the plan, while 0 and -1 do not mean
  // "none": they fall back to a default that lets all three through.
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{0, 3}, Case{-1, 3}}) {
    KnowledgeRuntimeConfig config;
    config.agentic_max_subqueries = c.configured;
    auto runtime = Runtime(config);
    auto request = Request("t1", "refund policy? gift cards");
    request.strategy = "R2";
    const auto answer = runtime->Retrieve(request);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value.trace.subqueries.size(), c.planned) << c.configured;
    // The stage follows the number of sub-queries left after the limit, so a plan cut down to one
    // is reported as single.
    EXPECT_EQ(answer.value.trace.stages[1], c.planned == 1 ? "plan:single" : "plan:heuristic");
  }
}

TEST_F(RetrievePipelineTest, R2WithAllThresholdsZeroIsAdequateExactlyWithEvidence) {
  KnowledgeRuntimeConfig config;
  // With every minimum at zero, an empty answer would pass each comparison. The second half shows
  // that no evidence is still judged inadequate.
  config.adequacy_min_hits = 0;
  config.adequacy_min_top_score = 0.0;
  config.adequacy_min_context_chars = 0;
  auto runtime = Runtime(config);
  auto request = Request("t1", "refund");
  request.strategy = "R2";
  auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer.value.evidence.empty());
  EXPECT_TRUE(answer.value.trace.adequacy_ok);
  EXPECT_THAT(answer.value.trace.stages, Not(Contains("expand")));

  // No stored text contains "zebra", but a vector search would still return its nearest rows.
  // Removing the client is what makes the evidence truly empty.
  runtime->embedder = nullptr;
  request.query = "zebra";
  answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value.evidence.empty());
  EXPECT_FALSE(answer.value.trace.adequacy_ok);
  EXPECT_THAT(answer.value.trace.stages, Contains("expand"));
}

TEST_F(RetrievePipelineTest, BlankR2QueryPlansNothingAndExpandsOnce) {
  // Without an embedding client the expansion finds nothing either.
  auto runtime = Runtime();
  runtime->embedder = nullptr;
  // Three spaces are not an empty string, so the request passes the check that refuses a blank
  // query in BadInputIsRefusedBeforeTheQuota and only comes up empty when it is planned.
  auto request = Request("t1", "   ");
  request.strategy = "R2";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_TRUE(r.trace.subqueries.empty());
  EXPECT_FALSE(r.trace.adequacy_ok);
  EXPECT_TRUE(r.evidence.empty());
  // The two "adequacy_low" entries are the checks before and after the expansion. A second low
  // result does not start another round.
  EXPECT_THAT(r.trace.stages, ElementsAre("start", "plan:empty", "fts", "embed", "merge", "context",
                                          "adequacy_low", "expand", "adequacy_low"));
  EXPECT_THAT(r.degraded_reasons, ElementsAre("embedding_unavailable"));  // the expansion's
}

TEST_F(RetrievePipelineTest, LowAdequacyExpansionFusesTheWholeQuery) {
  // Adequate only with two hits: the first pass keeps one (top_k 1), so the
  // whole query is searched again and fused in under top_k.
  KnowledgeRuntimeConfig config;
  config.adequacy_min_hits = 2;
  config.adequacy_min_context_chars = 0;
  auto runtime = Runtime(config);
  auto request = Request("t1", "refund policy");
  request.strategy = "R2";
  // With one entry allowed and two required, the answer can never become adequate, so both checks
  // are low whatever the expansion finds.
  request.top_k = 1;
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_EQ(r.evidence.size(), 1u);
  EXPECT_FALSE(r.trace.adequacy_ok);
  // The expansion runs its own vector search, hence the second pair of vector stages, but it
  // records only "expand" and no further "fts" or "merge".
  EXPECT_THAT(r.trace.stages,
              ElementsAre("start", "plan:single", "vector_rows:4", "vector_brute", "fts", "embed",
                          "merge", "context", "adequacy_low", "vector_rows:4", "vector_brute",
                          "expand", "adequacy_low"));
}

// Adds a small corpus under another tenant, so the policy texts never mix with its answers. Its
// documents are stored without embeddings, which leaves full text and the graph step as the only
// ways to reach a chunk.
class GraphExpansionTest : public RetrievePipelineTest {
 protected:
  void SetUp() override {
    RetrievePipelineTest::SetUp();
    fixture.AddBase("kbg", "t2");
    // The opening words take 34 bytes and 48 repeats of " x" bring the text to 130, so "zeppelin"
    // starts at offset 131, past the part that terms are taken from.
    std::string text = "database replication lag stays low";
    while (text.size() < 130) text += " x";
    text += " zeppelin";  // beyond the first 120 bytes: no term
    fixture.AddDocument("doc-replica", "kbg", "t2", "Replication Notes", {text});
    // Shares only "notes" with the title "Replication Notes" and no word with the query, so it can
    // be reached through the graph step alone. The airship text plays the same part for "zeppelin"
    // and must stay out.
    fixture.AddDocument("doc-fieldnotes", "kbg", "t2", "Misc", {"field notes from the trip"});
    fixture.AddDocument("doc-airship", "kbg", "t2", "Misc", {"zeppelin hangar"});
    fixture.AddDocument("doc-solo", "kbg", "t2", "Misc", {"quokka island"});
  }
};

TEST_F(GraphExpansionTest, R3AddsChunksOfTheQuerysAndBestEvidencesTerms) {
  auto runtime = Runtime();
  auto request = Request("t2", "database replication lag");
  request.strategy = "R3";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  const auto& r = answer.value;
  EXPECT_EQ(r.strategy_applied, "R3");
  EXPECT_EQ(r.trace.strategy_applied, "R3");
  // "notes" comes from the first entry's title; "zeppelin" lies past 120 bytes.
  EXPECT_THAT(ChunkIds(r.evidence), ElementsAre("doc-replica-c0", "doc-fieldnotes-c0"));
  // A chunk added by the graph step comes after the fused evidence. Its cite is "graph:" and the
  // first eight characters of the document id, and its title and object id stay empty.
  EXPECT_EQ(r.evidence[1].cite, "graph:doc-fiel");
  EXPECT_EQ(r.evidence[1].title, "");
  EXPECT_EQ(r.evidence[1].object_id, "");
  EXPECT_EQ(r.evidence[1].knowledge_base_id, "kbg");
  // The returned count and the context both take in the added chunk, so the graph step has to run
  // before they are made final.
  EXPECT_EQ(r.trace.returned, 2);
  EXPECT_NE(r.context_text.find("[graph:doc-fiel]"), std::string::npos);
  EXPECT_THAT(r.trace.stages, Contains("graph_expand"));
  EXPECT_EQ(runtime->counter(KrCounter::kGraphExpand), 1);

  // The same query under R2 stops at the direct match, which shows that the second chunk came from
  // the graph step. The counter is still 1 because nothing was expanded this time.
  request.strategy = "R2";
  const auto r2 = runtime->Retrieve(request);
  EXPECT_THAT(ChunkIds(r2.value.evidence), ElementsAre("doc-replica-c0"));
  EXPECT_EQ(runtime->counter(KrCounter::kGraphExpand), 1);
}

TEST_F(GraphExpansionTest, NothingNewRecordsTheEmptyStage) {
  auto runtime = Runtime();
  auto request = Request("t2", "quokka");
  request.strategy = "R3";
  const auto answer = runtime->Retrieve(request);
  ASSERT_TRUE(answer.ok());
  // "quokka" and "island" find only the chunk already in the answer.
  EXPECT_THAT(ChunkIds(answer.value.evidence), ElementsAre("doc-solo-c0"));
  EXPECT_THAT(answer.value.trace.stages, Contains("graph_expand_empty"));
  // The graph step did run, so the strategy keeps the name R3; the counter goes up only when a
  // chunk is added.
  EXPECT_EQ(answer.value.strategy_applied, "R3");
  EXPECT_EQ(runtime->counter(KrCounter::kGraphExpand), 0);
}

TEST_F(RetrievePipelineTest, UnreachableCloudProxyCountsAsFailedButNeverForR0) {
  KnowledgeRuntimeConfig config;
  config.cloud_proxy_enabled = true;
  config.cloud_proxy_url = "http://127.0.0.1:9";  // the discard port: nothing listens
  auto runtime = Runtime(config);
  auto answer = runtime->Retrieve(Request("t1", "refund"));
  ASSERT_TRUE(answer.ok());
  // The failed proxy call costs only this one reason: the evidence is then gathered from the local
  // store.
  EXPECT_THAT(answer.value.degraded_reasons, ElementsAre("cloud_proxy_unavailable"));
  EXPECT_FALSE(answer.value.evidence.empty());
  EXPECT_EQ(runtime->counter(KrCounter::kCloudProxyFail), 1);

  auto request = Request("t1", "refund");
  request.strategy = "R0";
  answer = runtime->Retrieve(request);
  EXPECT_FALSE(answer.value.degraded);
  // The counter is cumulative for the runtime, so a value still at 1 shows that the R0 request did
  // not try the proxy at all.
  EXPECT_EQ(runtime->counter(KrCounter::kCloudProxyFail), 1);
}

}  // namespace
}  // namespace vexa::modules::knowledge
