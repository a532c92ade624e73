#include "src/retrieve_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "src/candidate_gathering.h"
#include "src/rank_fusion.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "ondrik/platform/utf8.h"
#include "vexa/modules/knowledge/core/text/utf8.h"
#include "vexa/modules/knowledge/retrieval/adequacy.h"
#include "vexa/modules/knowledge/retrieval/query_planner.h"
#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kMinTopK = 1;
constexpr int32_t kMaxTopK = 32;
constexpr const char* kQuotaField = "retrieves";

// The whole state of one call.
struct RetrieveCall {
  const KrPipelineContext& context;
  const RetrieveRequest& request;
  EffectiveRetrieveSettings settings;
  std::vector<std::string> base_ids;
  RetrieveResponse response;
  std::vector<Evidence> candidates;
  size_t planned_subqueries = 0;
  Clock::time_point entry;
};

KnowledgeError Error(KnowledgeErrorCode code, const char* message) {
  return KnowledgeError::Make(code, message);
}

void Stage(RetrieveCall& call, std::string stage) {
  call.response.trace.stages.push_back(std::move(stage));
}

void Degrade(RetrieveCall& call, const char* reason) {
  call.response.degraded = true;
  call.response.degraded_reasons.emplace_back(reason);
}

void Count(const RetrieveCall& call, KrCounter counter) { call.context.counters.Add(counter); }

RetrieveStrategy ResolveStrategy(const RetrieveRequest& request,
                                 const KnowledgeRuntimeConfig& config, bool& graph) {
  const std::string& text = !request.strategy.empty() ? request.strategy : config.default_strategy;
  graph = false;
  if (text == "R3") {
    graph = true;
    return RetrieveStrategy::kR2;
  }
  if (text == "R0") return RetrieveStrategy::kR0;
  if (text == "R2") return RetrieveStrategy::kR2;
  return RetrieveStrategy::kR1;
}

// The request's bases that the principal may read, in request order; or the
// tenant's readable active bases, most recently updated first.
std::vector<std::string> ReadableBases(const KrPipelineContext& context,
                                       const RetrieveRequest& request) {
  const Principal& principal = request.principal;
  std::vector<std::string> readable;
  if (!request.knowledge_base_ids.empty()) {
    for (const std::string& id : request.knowledge_base_ids) {
      if (context.store.HasPermission(principal, id, "read")) readable.push_back(id);
    }
    return readable;
  }
  KnowledgeStatusOr<std::vector<KnowledgeBase>> bases =
      context.store.ListBases(principal.tenant_id, false);
  if (!bases.ok()) return readable;
  for (const KnowledgeBase& base : bases.value) {
    if (context.store.HasPermission(principal, base.id, "read")) readable.push_back(base.id);
  }
  return readable;
}

GatheringContext MakeGatheringContext(RetrieveCall& call) {
  const KrPipelineContext& context = call.context;
  return GatheringContext{
      context.config,
      context.store,
      context.embedding_client,
      context.counters,
      call.request.principal,
      call.base_ids,
      call.settings.top_k,
      call.response,
  };
}

// Candidates of R2 (and R3) requests: each planned sub-query gathered and
// fused on its own, then the sub-query results folded into one list.
void GatherSubqueryCandidates(RetrieveCall& call, const GatheringContext& context) {
  RetrievalTrace& trace = call.response.trace;
  QueryPlannerOptions options;
  const int32_t configured = call.context.config.agentic_max_subqueries;
  options.max_subqueries = configured > 0 ? configured : 4;
  const QueryPlan plan = PlanAgenticQueries(call.request.query, options);
  trace.subqueries = plan.subqueries;
  call.planned_subqueries = plan.subqueries.size();
  Stage(call, "plan:" + plan.mode);
  Count(call, KrCounter::kAgenticRetrieve);

  const double boost = call.context.config.title_boost;
  std::vector<std::vector<Evidence>> results;
  for (const std::string& subquery : plan.subqueries) {
    std::vector<Evidence> fts, vec;
    GatherRetrievalCandidates(context, subquery, true, fts, vec, trace.fts_ms, trace.embed_ms);
    trace.fts_candidates += static_cast<int32_t>(fts.size());
    trace.vec_candidates += static_cast<int32_t>(vec.size());
    if (!fts.empty() || !vec.empty()) {
      results.push_back(FuseEvidenceRrf(fts, vec, call.settings.pool_size, boost, subquery));
    }
  }
  Stage(call, "fts");
  Stage(call, "embed");
  call.candidates =
      FuseSubqueryEvidence(results, call.settings.pool_size, boost, call.request.query);
  call.response.strategy_applied = RetrieveStrategyName(RetrieveStrategy::kR2);
}

// Candidates of R0 and R1 requests: one gathering, fused when both lists
// exist.
void GatherSingleQueryCandidates(RetrieveCall& call, const GatheringContext& context) {
  RetrievalTrace& trace = call.response.trace;
  const bool use_vector = call.settings.strategy == RetrieveStrategy::kR1;
  std::vector<Evidence> fts, vec;
  GatherRetrievalCandidates(context, call.request.query, use_vector, fts, vec, trace.fts_ms,
                            trace.embed_ms);
  trace.fts_candidates = static_cast<int32_t>(fts.size());
  trace.vec_candidates = static_cast<int32_t>(vec.size());
  Stage(call, "fts");
  if (use_vector) Stage(call, "embed");
  if (call.settings.strategy == RetrieveStrategy::kR0 || vec.empty()) {
    if (fts.size() > static_cast<size_t>(call.settings.pool_size)) {
      fts.resize(call.settings.pool_size);
    }
    call.candidates = std::move(fts);
    call.response.strategy_applied = RetrieveStrategyName(RetrieveStrategy::kR0);
    if (call.settings.strategy == RetrieveStrategy::kR1 && !call.response.degraded) {
      Degrade(call, "embedding_unavailable");
    }
    return;
  }
  call.candidates = FuseEvidenceRrf(fts, vec, call.settings.pool_size,
                                    call.context.config.title_boost, call.request.query);
  call.response.strategy_applied = RetrieveStrategyName(RetrieveStrategy::kR1);
}

void ApplyMinScore(RetrieveCall& call) {
  const double min_score = call.settings.min_score;
  if (min_score > 0.0) {
    FilterByMinScore(call.candidates, min_score);
    Stage(call, "min_score");
  }
  call.response.trace.after_min_score = static_cast<int32_t>(call.candidates.size());
}

void ApplyRerank(RetrieveCall& call) {
  IKrRerankClient* client = call.context.rerank_client;
  if (client == nullptr || call.context.config.rerank_mode == "off" || call.candidates.empty()) {
    return;
  }
  const auto start = Clock::now();
  RerankRequest request;
  request.model = call.context.config.rerank_model;
  request.query = call.request.query;
  request.documents.reserve(call.candidates.size());
  for (const Evidence& e : call.candidates) request.documents.push_back(e.text);
  request.tenant_id = call.request.principal.tenant_id;
  request.top_n = call.settings.top_k;

  KnowledgeStatusOr<RerankResult> reranked = client->Rerank(request);
  if (!reranked.ok()) {
    Degrade(call, "rerank_unavailable");
    Count(call, KrCounter::kRerankFail);
  } else {
    std::vector<Evidence> ordered;
    for (const RerankHit& hit : reranked.value.hits) {
      if (hit.index < 0 || static_cast<size_t>(hit.index) >= call.candidates.size()) continue;
      ordered.push_back(call.candidates[hit.index]);
      ordered.back().score = std::isfinite(hit.score) ? hit.score : 0.0;
    }
    if (!ordered.empty()) call.candidates = std::move(ordered);
    Count(call, KrCounter::kRerankOk);
    Stage(call, std::string("rerank:") + client->BackendName());
  }
  call.response.trace.rerank_ms = ElapsedMs(start);
}

bool ComputeAdequacy(const RetrieveCall& call) {
  const RetrieveResponse& response = call.response;
  const KnowledgeRuntimeConfig& config = call.context.config;
  const double top_score = response.evidence.empty() ? 0.0 : response.evidence.front().score;
  return AdequacyOk(static_cast<int32_t>(response.evidence.size()), top_score,
                    static_cast<int32_t>(response.context_text.size()), config.adequacy_min_hits,
                    config.adequacy_min_top_score, config.adequacy_min_context_chars);
}

void StageAdequacy(RetrieveCall& call) {
  Stage(call, call.response.trace.adequacy_ok ? "adequacy_ok" : "adequacy_low");
}

// The answer was judged inadequate: search the whole query once more and
// fuse it into the evidence, without min-score or rerank.
void ExpandOnLowAdequacy(RetrieveCall& call, const GatheringContext& context) {
  const double boost = call.context.config.title_boost;
  const std::string& query = call.request.query;
  std::vector<Evidence> fts, vec;
  int64_t unused_fts_ms = 0, unused_vector_ms = 0;
  GatherRetrievalCandidates(context, query, true, fts, vec, unused_fts_ms, unused_vector_ms);
  const std::vector<Evidence> whole =
      FuseEvidenceRrf(fts, vec, call.settings.pool_size, boost, query);
  const std::vector<Evidence> merged =
      FuseEvidenceRrf(call.response.evidence, whole, call.settings.top_k, boost, query);
  RetrieveResponse& response = call.response;
  response.evidence.clear();
  AppendWithinBudget(merged, call.settings.max_chars_per_hit, call.settings.max_total_chars,
                     response.evidence);
  response.trace.returned = static_cast<int32_t>(response.evidence.size());
  if (call.settings.include_context) {
    response.context_text = BuildContextText(response.evidence, call.settings.max_total_chars);
  }
  response.trace.adequacy_ok = ComputeAdequacy(call);
  Stage(call, "expand");
  StageAdequacy(call);
}

// The cloud proxy has no client in this build: its call counts as failed.
void ApplyCloudProxy(RetrieveCall& call) {
  const KnowledgeRuntimeConfig& config = call.context.config;
  if (!config.cloud_proxy_enabled || config.cloud_proxy_url.empty() ||
      call.settings.strategy == RetrieveStrategy::kR0) {
    return;
  }
  Degrade(call, "cloud_proxy_unavailable");
  Count(call, KrCounter::kCloudProxyFail);
}

void DeliverTrace(RetrieveCall& call) {
  RetrieveResponse& response = call.response;
  if (!call.settings.include_trace) {
    RetrievalTrace bare;
    bare.request_id = response.request_id;
    response.trace = std::move(bare);
    response.trace_ref.clear();
    return;
  }
  if (call.context.config.write_trace_files) {
    call.context.write_trace(response.trace);
    response.trace_ref = "traces/" + response.request_id + ".json";
  }
}

void AuditAnswer(const RetrieveCall& call, bool adequacy_ok) {
  const KrPipelineContext& context = call.context;
  const int32_t every = context.config.audit_retrieve_every;
  if (!context.config.audit_enabled || every <= 0) return;
  if (every != 1 && (context.counters.Value(KrCounter::kRetrieve) + 1) % every != 0) return;
  const RetrieveResponse& response = call.response;
  nlohmann::json detail = {
      {"strategy", response.strategy_applied},
      {"hits", response.evidence.size()},
      {"degraded", response.degraded},
      {"query_len", call.request.query.size()},
      {"has_context", !response.context_text.empty()},
      {"trace_ref", response.trace_ref},
      {"adequacy_ok", adequacy_ok},
      {"subqueries", call.planned_subqueries},
  };
  context.audit("retrieve", call.request.principal, std::move(detail));
}

KnowledgeStatusOr<RetrieveResponse> EarlyAnswer(RetrieveCall& call) {
  RetrieveResponse& response = call.response;
  response.strategy_applied = RetrieveStrategyName(call.settings.strategy);
  response.trace.strategy_applied = response.strategy_applied;
  response.trace.total_ms = ElapsedMs(call.entry);
  Count(call, KrCounter::kRetrieve);
  call.context.store.IncrQuota(call.request.principal.tenant_id, call.context.day_key(),
                                kQuotaField);
  return KnowledgeStatusOr<RetrieveResponse>::Ok(std::move(response));
}

// Refuses the call when today's count has reached the quota.
KnowledgeStatusOr<void> CheckQuota(const KrPipelineContext& context,
                                   const RetrieveRequest& request) {
  const int32_t quota = context.config.daily_retrieve_quota;
  if (quota <= 0) return KnowledgeStatusOr<void>::Ok();
  const int used =
      context.store.GetQuota(request.principal.tenant_id, context.day_key(), kQuotaField);
  if (used < quota) return KnowledgeStatusOr<void>::Ok();
  context.counters.Add(KrCounter::kQuotaExceeded);
  context.audit("retrieve_quota_exceeded", request.principal,
                 nlohmann::json{{"query_len", request.query.size()}});
  return KnowledgeStatusOr<void>::Fail(
      Error(KnowledgeErrorCode::kQuotaExceeded, "daily retrieve quota"));
}

}  // namespace

const char* RetrieveStrategyName(RetrieveStrategy strategy) {
  switch (strategy) {
    case RetrieveStrategy::kR0:
      return "R0";
    case RetrieveStrategy::kR2:
      return "R2";
    case RetrieveStrategy::kR1:
      break;
  }
  return "R1";
}

EffectiveRetrieveSettings ResolveRetrieveSettings(const RetrieveRequest& request,
                                                  const KnowledgeRuntimeConfig& config) {
  EffectiveRetrieveSettings s;
  s.strategy = ResolveStrategy(request, config, s.graph);
  s.top_k = std::clamp(request.top_k > 0 ? request.top_k : config.default_top_k, kMinTopK,
                       kMaxTopK);
  s.max_chars_per_hit =
      request.max_chars_per_hit > 0 ? request.max_chars_per_hit : config.default_max_chars_per_hit;
  s.max_total_chars =
      request.max_total_chars > 0 ? request.max_total_chars : config.default_max_total_chars;
  s.min_score = request.min_score > 0.0 ? request.min_score : config.default_min_score;
  s.include_context = request.include_context || config.default_include_context;
  s.include_trace = request.include_trace || config.default_include_trace;
  s.pool_size = request.rerank_candidates > 0 ? request.rerank_candidates
                                              : config.default_rerank_candidates;
  s.pool_size = std::max(s.pool_size, s.top_k);
  return s;
}

void FilterByMinScore(std::vector<Evidence>& list, double min_score) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [min_score](const Evidence& e) { return !(e.score >= min_score); }),
             list.end());
}

std::string TruncateUtf8Bytes(std::string text, int32_t budget) {
  if (budget <= 0) return std::string();
  if (static_cast<size_t>(budget) >= text.size()) return text;
  text.resize(ondrik::utf8::BoundaryAtOrBefore(text, static_cast<size_t>(budget)));
  return SanitizeUtf8(std::move(text));
}

std::string BuildContextText(const std::vector<Evidence>& evidence, int32_t budget) {
  std::string out;
  if (budget <= 0) return out;
  const size_t limit = static_cast<size_t>(budget);
  for (size_t i = 0; i < evidence.size(); ++i) {
    const Evidence& e = evidence[i];
    std::string block = "[" + (e.cite.empty() ? e.chunk_id : e.cite) + "]";
    if (!e.title.empty()) block += " " + e.title;
    block += "\n" + e.text;
    if (i == 0) {
      if (block.size() > limit) {
        block.resize(ondrik::utf8::BoundaryAtOrBefore(block, limit));
      }
    } else {
      if (out.size() + 2 + block.size() > limit) break;
      out += "\n\n";
    }
    out += block;
    if (out.size() >= limit) break;
  }
  return out;
}

void AppendWithinBudget(const std::vector<Evidence>& candidates, int32_t max_chars_per_hit,
                        int32_t max_total_chars, std::vector<Evidence>& out) {
  int64_t total = 0;
  for (const Evidence& candidate : candidates) {
    Evidence entry = candidate;
    entry.text = TruncateUtf8Bytes(std::move(entry.text), max_chars_per_hit);
    if (total + static_cast<int64_t>(entry.text.size()) > max_total_chars) {
      const int64_t left = std::max<int64_t>(max_total_chars - total, 0);
      entry.text = TruncateUtf8Bytes(std::move(entry.text), static_cast<int32_t>(left));
    }
    total += static_cast<int64_t>(entry.text.size());
    out.push_back(std::move(entry));
    if (total >= max_total_chars) break;
  }
}

KnowledgeStatusOr<RetrieveResponse> RunRetrieve(const KrPipelineContext& context,
                                                const RetrieveRequest& request) {
  using Result = KnowledgeStatusOr<RetrieveResponse>;
  const Clock::time_point entry = Clock::now();
  if (request.principal.tenant_id.empty() || request.query.empty()) {
    return Result::Fail(Error(KnowledgeErrorCode::kInvalidArgument, "tenant_id/query required"));
  }
  KnowledgeStatusOr<void> quota = CheckQuota(context, request);
  if (!quota.ok()) return Result::Fail(std::move(quota.error));

  RetrieveCall call{context, request, ResolveRetrieveSettings(request, context.config), {}, {},
                    {},       0,       entry};
  RetrieveResponse& response = call.response;
  RetrievalTrace& trace = response.trace;
  response.request_id = NewId("ret");
  trace.request_id = response.request_id;
  Stage(call, "start");

  call.base_ids = ReadableBases(context, request);
  if (call.base_ids.empty()) return EarlyAnswer(call);

  if (!context.store.FtsAvailable()) Degrade(call, "fts5_unavailable_like_fallback");

  const GatheringContext gathering = MakeGatheringContext(call);
  const auto merge_start = Clock::now();
  if (call.settings.strategy == RetrieveStrategy::kR2) {
    GatherSubqueryCandidates(call, gathering);
  } else {
    GatherSingleQueryCandidates(call, gathering);
  }
  trace.merged_candidates = static_cast<int32_t>(call.candidates.size());
  trace.merge_ms = ElapsedMs(merge_start);
  Stage(call, "merge");

  ApplyMinScore(call);
  ApplyRerank(call);

  trace.after_rerank = static_cast<int32_t>(call.candidates.size());
  if (call.candidates.size() > static_cast<size_t>(call.settings.top_k)) {
    call.candidates.resize(call.settings.top_k);
  }
  AppendWithinBudget(call.candidates, call.settings.max_chars_per_hit,
                     call.settings.max_total_chars, response.evidence);
  trace.returned = static_cast<int32_t>(response.evidence.size());

  if (call.settings.include_context) {
    response.context_text = BuildContextText(response.evidence, call.settings.max_total_chars);
    Stage(call, "context");
  }

  trace.adequacy_ok = ComputeAdequacy(call);
  if (call.settings.strategy == RetrieveStrategy::kR2) {
    StageAdequacy(call);
    if (!trace.adequacy_ok && context.config.expand_on_low_adequacy) {
      ExpandOnLowAdequacy(call, gathering);
    }
  }
  // Graph expansion and remote sources of R3 are not part of this build: an
  // R3 request answers as R2.
  ApplyCloudProxy(call);

  trace.strategy_applied = response.strategy_applied;
  trace.degraded = response.degraded;
  trace.degraded_reasons = response.degraded_reasons;
  trace.total_ms = ElapsedMs(entry);
  const bool adequacy_ok = trace.adequacy_ok;
  DeliverTrace(call);

  context.store.IncrQuota(request.principal.tenant_id, context.day_key(), kQuotaField);
  Count(call, KrCounter::kRetrieve);
  if (response.degraded) Count(call, KrCounter::kRetrieveDegraded);
  AuditAnswer(call, adequacy_ok);
  return Result::Ok(std::move(response));
}

}  // namespace vexa::modules::knowledge
