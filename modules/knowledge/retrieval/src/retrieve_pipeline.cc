/*
 * Answers one retrieval request end to end: it checks the quota, finds the readable bases,
 * gathers, fuses, filters and reranks candidates, and builds evidence, context text and trace.
 * RunRetrieve drives the steps in a fixed order, and the helpers share one RetrieveCall in which
 * each step works on what the previous one left. R0 uses full text alone, R1 adds vectors, R2 adds
 * planned sub-queries and a possible second search, and R3 adds graph terms and remote sources to
 * R2. Losing an optional step such as reranking marks the response degraded instead of failing it.
 */
#include "src/retrieve_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "ondrik/platform/ignore_result.h"
#include "ondrik/platform/utf8.h"
#include "src/candidate_gathering.h"
#include "src/rank_fusion.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/core/text/utf8.h"
#include "vexa/modules/knowledge/http/remote_sidecar.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"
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
  // Held by reference, like the request below, so both must outlive the call.
  const KrPipelineContext& context;
  const RetrieveRequest& request;
  EffectiveRetrieveSettings settings;
  std::vector<std::string> base_ids;
  RetrieveResponse response;
  std::vector<Evidence> candidates;
  // Stays 0 for R0 and R1, which do not plan; the audit record reports it.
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

// Counterpart of Degrade for reasons put together at run time, such as those carrying a source id.
void DegradeWith(RetrieveCall& call, std::string reason) {
  call.response.degraded = true;
  call.response.degraded_reasons.push_back(std::move(reason));
}

void Count(const RetrieveCall& call, KrCounter counter) { call.context.counters.Add(counter); }

// R3 has no value of its own here: it comes back as R2 with the graph flag set. Names are matched
// exactly, so "r2" or an unknown name ends up as R1.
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
// tenant's readable active bases, most recently updated first. A store that
// cannot be reached fails the call with its retryable error: an outage must
// not read as "no bases" and answer an empty success.
KnowledgeStatusOr<std::vector<std::string>> ReadableBases(const KrPipelineContext& context,
                                                          const RetrieveRequest& request) {
  using Result = KnowledgeStatusOr<std::vector<std::string>>;
  const Principal& principal = request.principal;
  std::vector<std::string> readable;
  // Returns a value only when the check itself failed. A base the principal may not read is left
  // out without an error.
  auto add_if_readable = [&](const std::string& id) -> std::optional<KnowledgeError> {
    KnowledgeStatusOr<bool> access = context.store.CheckAccess(principal, id, "read");
    if (!access.ok()) return std::move(access.error);
    if (access.value) readable.push_back(id);
    return std::nullopt;
  };
  if (!request.knowledge_base_ids.empty()) {
    for (const std::string& id : request.knowledge_base_ids) {
      if (std::optional<KnowledgeError> failed = add_if_readable(id)) {
        return Result::Fail(std::move(*failed));
      }
    }
    // May be empty when all the requested bases were denied. There is no fallback to the tenant's
    // other bases, so the caller then gets an empty answer.
    return Result::Ok(std::move(readable));
  }
  KnowledgeStatusOr<std::vector<KnowledgeBase>> bases =
      context.store.ListBases(principal.tenant_id, false);
  if (!bases.ok()) {
    // Other listing errors leave the list empty, which RunRetrieve answers as a success without
    // evidence.
    if (bases.error.code == KnowledgeErrorCode::kUnavailable) {
      return Result::Fail(std::move(bases.error));
    }
    return Result::Ok(std::move(readable));
  }
  // The listing is by tenant, so the principal's own access still has to be checked per base.
  for (const KnowledgeBase& base : bases.value) {
    if (std::optional<KnowledgeError> failed = add_if_readable(base.id)) {
      return Result::Fail(std::move(*failed));
    }
  }
  return Result::Ok(std::move(readable));
}

// Called once base_ids is final, because the gathering searches the bases given here. The values
// are matched by position.
GatheringContext MakeGatheringContext(RetrieveCall& call) {
  const KrPipelineContext& context = call.context;
  return GatheringContext{
      context.config,         context.store, context.embedding_client, context.counters,
      call.request.principal, call.base_ids, call.settings.top_k,      call.response,
  };
}

// Candidates of R2 (and R3) requests: each planned sub-query gathered and
// fused on its own, then the sub-query results folded into one list.
void GatherSubqueryCandidates(RetrieveCall& call, const GatheringContext& context) {
  RetrievalTrace& trace = call.response.trace;
  QueryPlannerOptions options;
  const int32_t configured = call.context.config.agentic_max_subqueries;
  // The fallback equals the planner's own default.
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
    // Counts add up over the sub-queries, so a chunk found by two of them is counted twice.
    trace.fts_candidates += static_cast<int32_t>(fts.size());
    trace.vec_candidates += static_cast<int32_t>(vec.size());
    // Sub-queries without results are left out, so they do not cause an extra fusion round that
    // would only re-score the list.
    if (!fts.empty() || !vec.empty()) {
      // Titles are matched against the words of this sub-query here, and against the whole query
      // when the lists are folded below.
      results.push_back(FuseEvidenceRrf(fts, vec, call.settings.pool_size, boost, subquery));
    }
  }
  Stage(call, "fts");
  Stage(call, "embed");
  call.candidates =
      FuseSubqueryEvidence(results, call.settings.pool_size, boost, call.request.query);
  // Stands even when no vector hits came back; RunRetrieve replaces it with "R3" for graph
  // requests.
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
  // The full-text list passes through unfused and keeps its own scores, while the branch below
  // yields reciprocal-rank scores. A min_score therefore meets a different scale in each case.
  if (call.settings.strategy == RetrieveStrategy::kR0 || vec.empty()) {
    if (fts.size() > static_cast<size_t>(call.settings.pool_size)) {
      fts.resize(static_cast<size_t>(call.settings.pool_size));
    }
    call.candidates = std::move(fts);
    call.response.strategy_applied = RetrieveStrategyName(RetrieveStrategy::kR0);
    // R0 did not ask for vectors, so their absence is no loss there. Any reason recorded earlier,
    // including the full-text fallback, keeps this one from being added.
    if (call.settings.strategy == RetrieveStrategy::kR1 && !call.response.degraded) {
      Degrade(call, "embedding_unavailable");
    }
    return;
  }
  call.candidates = FuseEvidenceRrf(fts, vec, call.settings.pool_size,
                                    call.context.config.title_boost, call.request.query);
  call.response.strategy_applied = RetrieveStrategyName(RetrieveStrategy::kR1);
}

// Compares the scores from before reranking. Without a title boost, a chunk found once in each of
// two fused lists has at most 2/61, about 0.033, so a limit of 0.1 would remove it.
void ApplyMinScore(RetrieveCall& call) {
  const double min_score = call.settings.min_score;
  if (min_score > 0.0) {
    FilterByMinScore(call.candidates, min_score);
    Stage(call, "min_score");
  }
  // Recorded even when no filter ran, so the trace then repeats the merged count.
  call.response.trace.after_min_score = static_cast<int32_t>(call.candidates.size());
}

// Replaces the candidate order and scores with the reranker's. A missing client, mode "off" or an
// empty candidate list leaves everything as it was, without a trace stage.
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
  // Same order as the candidates, because the returned hit indexes are used as positions in that
  // list.
  for (const Evidence& e : call.candidates) request.documents.push_back(e.text);
  request.tenant_id = call.request.principal.tenant_id;
  request.top_n = call.settings.top_k;

  KnowledgeStatusOr<RerankResult> reranked = client->Rerank(request);
  if (!reranked.ok()) {
    // The candidates stay untouched, so the answer goes on in its earlier order.
    Degrade(call, "rerank_unavailable");
    Count(call, KrCounter::kRerankFail);
  } else {
    std::vector<Evidence> ordered;
    for (const RerankHit& hit : reranked.value.hits) {
      // An index is the reranker's claim, and one outside the list would read past its end.
      if (hit.index < 0 || static_cast<size_t>(hit.index) >= call.candidates.size()) continue;
      // Copied rather than moved: the same index may come twice, and the original list is still
      // needed if no hit turns out usable.
      ordered.push_back(call.candidates[static_cast<size_t>(hit.index)]);
      ordered.back().score = std::isfinite(hit.score) ? hit.score : 0.0;
    }
    // When no index was usable the earlier order stays, though the rerank still counts as
    // successful.
    if (!ordered.empty()) call.candidates = std::move(ordered);
    Count(call, KrCounter::kRerankOk);
    Stage(call, std::string("rerank:") + client->BackendName());
  }
  call.response.trace.rerank_ms = ElapsedMs(start);
}

// Takes the first entry's score as the best, so the evidence must be in final order. The context
// length is in bytes and is 0 when no context was requested.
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
  // Throwaway targets, so the trace keeps the timings of the first gathering.
  int64_t unused_fts_ms = 0, unused_vector_ms = 0;
  GatherRetrievalCandidates(context, query, true, fts, vec, unused_fts_ms, unused_vector_ms);
  const std::vector<Evidence> whole =
      FuseEvidenceRrf(fts, vec, call.settings.pool_size, boost, query);
  // The present evidence goes in as the first list and so wins ties against chunks found now.
  const std::vector<Evidence> merged =
      FuseEvidenceRrf(call.response.evidence, whole, call.settings.top_k, boost, query);
  RetrieveResponse& response = call.response;
  // AppendWithinBudget adds to the end of its output, so the old entries have to go first.
  response.evidence.clear();
  AppendWithinBudget(merged, call.settings.max_chars_per_hit, call.settings.max_total_chars,
                     response.evidence);
  response.trace.returned = static_cast<int32_t>(response.evidence.size());
  if (call.settings.include_context) {
    response.context_text = BuildContextText(response.evidence, call.settings.max_total_chars);
  }
  // Judged after evidence and context have been rebuilt. The new verdict replaces the old one and
  // starts no further expansion, so a call expands at most once.
  response.trace.adequacy_ok = ComputeAdequacy(call);
  Stage(call, "expand");
  StageAdequacy(call);
}

// Fuses a second evidence list into the answer, top_k at most, and rebuilds
// what depends on the evidence.
void FuseIntoAnswer(RetrieveCall& call, const std::vector<Evidence>& added) {
  RetrieveResponse& response = call.response;
  // Every entry gets a new fused score; earlier rerank scores live on only through the order they
  // gave.
  response.evidence = FuseEvidenceRrf(response.evidence, added, call.settings.top_k,
                                      call.context.config.title_boost, call.request.query);
  if (call.settings.include_context) {
    response.context_text = BuildContextText(response.evidence, call.settings.max_total_chars);
  }
  response.trace.returned = static_cast<int32_t>(response.evidence.size());
}

// Terms of five or more ASCII letters, digits or underscores, lower-cased,
// each once, in first-seen order.
struct GraphTerms {
  std::vector<std::string> ordered;
  std::unordered_set<std::string> seen;
};

void AddGraphTerms(GraphTerms& terms, const std::string& text) {
  std::string term;
  // Closes the current term: from "tax_rate 2024" the first word is kept, while "2024" has four
  // characters and is dropped.
  auto end_term = [&terms, &term] {
    if (term.size() >= 5 && terms.seen.insert(term).second) terms.ordered.push_back(term);
    term.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      term.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      term.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      // Bytes of non-ASCII characters land here too, so CJK text yields no terms.
      end_term();
    }
  }
  // The last term has no separator after it.
  end_term();
}

// Together with the prefix length below, this bounds how much evidence text can turn into
// additional searches.
constexpr size_t kGraphEvidenceEntries = 4;
constexpr size_t kGraphTextPrefixBytes = 120;

std::vector<std::string> ExtractGraphTerms(const std::string& query,
                                           const std::vector<Evidence>& evidence) {
  GraphTerms terms;
  // The query's own words come first, so they are searched first and can fill the top_k places
  // before words taken from the evidence.
  AddGraphTerms(terms, query);
  for (size_t i = 0; i < evidence.size() && i < kGraphEvidenceEntries; ++i) {
    AddGraphTerms(terms, evidence[i].title);
    // The cut is by bytes and may split a character, which does no harm because non-ASCII bytes
    // merely end a term.
    AddGraphTerms(terms, evidence[i].text.substr(0, kGraphTextPrefixBytes));
  }
  return terms.ordered;
}

// R3: the full-text index searched again for the query's and the best
// evidence's distinctive words; chunks not yet in the answer are fused in.
void ExpandByGraph(RetrieveCall& call) {
  const size_t top_k = static_cast<size_t>(call.settings.top_k);
  // Starts with the chunks already in the answer and grows with those found below, so a chunk
  // matched by two terms is added once.
  std::unordered_set<std::string> seen;
  for (const Evidence& e : call.response.evidence) {
    if (!e.chunk_id.empty()) seen.insert(e.chunk_id);
  }
  std::vector<Evidence> added;
  for (const std::string& term : ExtractGraphTerms(call.request.query, call.response.evidence)) {
    // Tested before each search as well as inside the hit loop, which spares further searches once
    // enough chunks are found.
    if (added.size() >= top_k) break;
    KnowledgeStatusOr<std::vector<FtsHit>> hits = call.context.store.FtsSearch(
        call.request.principal.tenant_id, call.base_ids, EscapeFtsQuery(term), call.settings.top_k);
    // A failed search costs only this term; it neither ends the expansion nor marks the response
    // degraded.
    if (!hits.ok()) continue;
    for (const FtsHit& hit : hits.value) {
      if (added.size() >= top_k) break;
      if (!seen.insert(hit.chunk_id).second) continue;
      // Title and score are left unset. The fusion ranks these entries by the order in which they
      // were found, so neither is needed for their place.
      Evidence e;
      e.chunk_id = hit.chunk_id;
      e.document_id = hit.document_id;
      e.knowledge_base_id = hit.knowledge_base_id;
      e.text = hit.text;
      e.cite = "graph:" + hit.document_id.substr(0, 8);
      added.push_back(std::move(e));
    }
  }
  if (added.empty()) {
    Stage(call, "graph_expand_empty");
    return;
  }
  FuseIntoAnswer(call, added);
  Stage(call, "graph_expand");
  Count(call, KrCounter::kGraphExpand);
}

constexpr int32_t kRemoteTimeoutMs = 8000;
// A source's own "timeout_ms" is taken up to this ceiling: any writer of a
// base sets it, and a call holds one of the server's workers meanwhile.
constexpr int32_t kRemoteTimeoutCeilingMs = 15000;
// What one retrieval spends on its remote sources at most: this many calls,
// together within this time; the sources after that are not asked.
constexpr size_t kRemoteMaxCallsPerRetrieve = 8;
// Eight calls at the 15000 ms ceiling could take 120 seconds; this total holds them to 20.
constexpr int64_t kRemoteBudgetPerRetrieveMs = 20000;
// A call is not started with less of the budget left than this.
constexpr int64_t kRemoteMinCallMs = 1000;
// Remote calls running at once in this process, across all retrievals and
// tenants. A retrieval that finds every slot taken skips the source at once
// (degraded "remote_busy:" + id) rather than wait, so remote sources never
// hold more than this many of the server's workers.
constexpr int kRemoteCallSlots = 4;

// A function-local static is initialised once, even under concurrent first calls, so all
// retrievals share one counter.
std::atomic<int>& RemoteCallsRunning() {
  static std::atomic<int> running{0};
  return running;
}

// One of the process's remote call slots, held for one call.
class RemoteCallSlot {
 public:
  RemoteCallSlot() {
    int running = RemoteCallsRunning().load(std::memory_order_relaxed);
    // A failed exchange stores the current count in the local variable, and the loop then tests it
    // against the limit again. If three calls run and two threads compete, one raises the count to
    // 4 and the other leaves without a slot.
    while (running < kRemoteCallSlots) {
      if (RemoteCallsRunning().compare_exchange_weak(running, running + 1,
                                                     std::memory_order_acq_rel)) {
        held_ = true;
        return;
      }
    }
  }
  ~RemoteCallSlot() {
    // An object that found no free slot must not lower a count it did not raise.
    if (held_) RemoteCallsRunning().fetch_sub(1, std::memory_order_acq_rel);
  }
  // A copy would give the same slot back twice.
  RemoteCallSlot(const RemoteCallSlot&) = delete;
  RemoteCallSlot& operator=(const RemoteCallSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Starts from a default configuration, not from this server's own, so no other local setting
// reaches the remote client.
KnowledgeRuntimeConfig RemoteClientConfig(const std::string& url, int32_t timeout_ms) {
  KnowledgeRuntimeConfig config;
  config.runtime_mode = "sidecar";
  config.sidecar_url = url;
  config.sidecar_timeout_ms = timeout_ms;
  return config;
}

// The caller's request as a remote server gets it: its own numbers, R1, no
// trace, the given bases.
RetrieveRequest RemoteRequest(const RetrieveRequest& caller, std::vector<std::string> bases) {
  // Copies everything, including principal, query and limits, before the members below are
  // replaced.
  RetrieveRequest request = caller;
  // In this pipeline R1 runs neither the graph expansion nor the remote sources, so servers that
  // name each other do not chain calls through that step.
  request.strategy = "R1";
  request.include_trace = false;
  request.knowledge_base_ids = std::move(bases);
  return request;
}

void PrefixCites(std::vector<Evidence>& evidence, const std::string& prefix) {
  for (Evidence& e : evidence) {
    // A cite that already starts with the prefix keeps it once instead of gaining a second.
    if (e.cite.compare(0, prefix.size(), prefix) != 0) e.cite = prefix + e.cite;
  }
}

// A connector read: its endpoint, time-out and bases; nothing when it is not
// an object or a member has the wrong type.
struct RemoteConnector {
  std::string endpoint;
  int32_t timeout_ms = kRemoteTimeoutMs;
  std::vector<std::string> knowledge_base_ids;
};

std::optional<RemoteConnector> ReadConnector(const std::string& text) {
  // With exceptions turned off, malformed text comes back as a discarded value that the next line
  // tests.
  const nlohmann::json connector = nlohmann::json::parse(text, nullptr, false);
  if (connector.is_discarded() || !connector.is_object()) return std::nullopt;
  RemoteConnector out;
  auto endpoint = connector.find("endpoint");
  if (endpoint != connector.end()) {
    if (!endpoint->is_string()) return std::nullopt;
    out.endpoint = endpoint->get<std::string>();
  }
  auto timeout = connector.find("timeout_ms");
  if (timeout != connector.end()) {
    if (!timeout->is_number_integer()) return std::nullopt;
    // Unsigned values are capped at 2^40 before the cast, so a huge one cannot turn negative. The
    // cap still lies above the int32_t range, and the next test rejects it.
    const int64_t value =
        timeout->is_number_unsigned()
            ? static_cast<int64_t>(std::min<uint64_t>(timeout->get<uint64_t>(), uint64_t{1} << 40))
            : timeout->get<int64_t>();
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    // Zero or less means the default, as an absent member does.
    out.timeout_ms = value < 1
                         ? kRemoteTimeoutMs
                         : static_cast<int32_t>(std::min<int64_t>(value, kRemoteTimeoutCeilingMs));
  }
  auto bases = connector.find("knowledge_base_ids");
  // More lenient than the members above: a list of another type is ignored, and entries that are
  // not strings are skipped.
  if (bases != connector.end() && bases->is_array()) {
    for (const nlohmann::json& id : *bases) {
      if (id.is_string()) out.knowledge_base_ids.push_back(id.get<std::string>());
    }
  }
  return out;
}

void RemoteFailed(RetrieveCall& call, const std::string& source_id) {
  DegradeWith(call, "remote_unavailable:" + source_id);
  Count(call, KrCounter::kRemoteFail);
}

// R3: each active remote source of the readable bases, one after another,
// within the retrieval's remote budget and the process's call slots.
void QueryRemoteSources(RetrieveCall& call) {
  KnowledgeStatusOr<std::vector<KnowledgeSource>> sources =
      call.context.store.ListRemoteSources(call.request.principal.tenant_id, call.base_ids);
  // Without the list, the answer built so far stands and no reason is recorded.
  if (!sources.ok()) return;
  // Fixed once for all sources, so time spent on endpoint checks counts against the budget as well
  // as the calls.
  const Clock::time_point budget_end =
      Clock::now() + std::chrono::milliseconds(kRemoteBudgetPerRetrieveMs);
  size_t calls = 0;
  for (const KnowledgeSource& source : sources.value) {
    const std::optional<RemoteConnector> connector = ReadConnector(source.connector_json);
    // A connector that cannot be read costs only its own source; the loop goes on with the next.
    if (!connector) {
      DegradeWith(call, "remote_bad_connector:" + source.id);
      continue;
    }
    if (connector->endpoint.empty()) continue;
    const int64_t left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - Clock::now()).count();
    // Ends the loop instead of skipping one source, because neither limit can recover within this
    // call. The reason is thus recorded once.
    if (calls >= kRemoteMaxCallsPerRetrieve || left_ms < kRemoteMinCallMs) {
      DegradeWith(call, "remote_budget_exhausted");
      break;
    }
    // The endpoint is anyone's who may write the base: it must not steer the
    // request path nor reach unspecified, loopback (unless configured),
    // link-local, multicast, broadcast or metadata-service addresses.
    const RemoteEndpointCheck check =
        CheckRemoteEndpoint(connector->endpoint, call.context.config.remote_sources_allow_loopback);
    if (check.outcome == RemoteEndpointCheck::Outcome::kBadPath ||
        check.outcome == RemoteEndpointCheck::Outcome::kRefusedAddress) {
      const char* what = check.outcome == RemoteEndpointCheck::Outcome::kBadPath
                             ? "endpoint path"
                             : RemoteAddressClassName(check.address_class);
      spdlog::warn("KR remote source {} refused: {} address", source.id, what);
      DegradeWith(call, "remote_bad_connector:" + source.id);
      continue;
    }
    // An endpoint that does not resolve is treated as an outage and counted as a failure, unlike
    // the refusals above.
    if (check.outcome == RemoteEndpointCheck::Outcome::kUnresolved) {
      RemoteFailed(call, source.id);
      continue;
    }
    // Taken after the checks, so a refused endpoint uses no slot. The destructor gives it back at
    // the end of the iteration, on the early continue paths too.
    RemoteCallSlot slot;
    if (!slot.held()) {
      DegradeWith(call, "remote_busy:" + source.id);
      Count(call, KrCounter::kRemoteFail);
      continue;
    }
    // Raised only for sources that really get a call; refused and busy ones do not use up the
    // eight.
    ++calls;
    // Keeps a call within what is left: with a time-out of 8000 ms and 3000 ms remaining, it gets
    // 3000.
    const int32_t timeout_ms =
        static_cast<int32_t>(std::min<int64_t>(connector->timeout_ms, left_ms));
    std::unique_ptr<IKnowledgeRuntime> client = CreateBoundedSidecarKnowledgeRuntime(
        RemoteClientConfig(connector->endpoint, timeout_ms), check.address);
    // The bases come from the connector, not from the local base_ids, which belong to this
    // server's store.
    KnowledgeStatusOr<RetrieveResponse> answer =
        client->Retrieve(RemoteRequest(call.request, connector->knowledge_base_ids));
    client.reset();
    if (!answer.ok()) {
      RemoteFailed(call, source.id);
      continue;
    }
    // Done before fusing, because FuseIntoAnswer writes the cites into the rebuilt context text.
    PrefixCites(answer.value.evidence, "remote:");
    FuseIntoAnswer(call, answer.value.evidence);
    Stage(call, "remote:" + source.id);
    Count(call, KrCounter::kRemoteOk);
  }
}

// Any strategy but R0, when configured: one more server's R1 answer fused in.
void ApplyCloudProxy(RetrieveCall& call) {
  const KnowledgeRuntimeConfig& config = call.context.config;
  if (!config.cloud_proxy_enabled || config.cloud_proxy_url.empty() ||
      call.settings.strategy == RetrieveStrategy::kR0) {
    return;
  }
  // Runs on its own time-out, outside the budget and the call slots of the remote sources.
  const int32_t timeout_ms =
      config.cloud_proxy_timeout_ms > 0 ? config.cloud_proxy_timeout_ms : kRemoteTimeoutMs;
  std::unique_ptr<IKnowledgeRuntime> client =
      CreateSidecarKnowledgeRuntime(RemoteClientConfig(config.cloud_proxy_url, timeout_ms));
  KnowledgeStatusOr<RetrieveResponse> answer =
      client->Retrieve(RemoteRequest(call.request, config.cloud_proxy_knowledge_base_ids));
  client.reset();
  if (!answer.ok()) {
    Degrade(call, "cloud_proxy_unavailable");
    Count(call, KrCounter::kCloudProxyFail);
    // The answer assembled so far is kept and returned as degraded.
    return;
  }
  PrefixCites(answer.value.evidence, "cloud:");
  FuseIntoAnswer(call, answer.value.evidence);
  Stage(call, "cloud_proxy");
  Count(call, KrCounter::kCloudProxyOk);
}

// Has to follow the last step that writes to the trace. When no trace was requested it is replaced
// by one holding just the request id, and no trace file is written either.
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

// Takes the verdict as a parameter because DeliverTrace may already have blanked the trace that
// held it.
void AuditAnswer(const RetrieveCall& call, bool adequacy_ok) {
  const KrPipelineContext& context = call.context;
  const int32_t every = context.config.audit_retrieve_every;
  if (!context.config.audit_enabled || every <= 0) return;
  // Samples by the retrieve counter: with a setting of 10, an entry is written when the counter
  // stands at 9, 19, 29 and so on. A setting of 1 audits all answers.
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

// Ends a call that has no readable base with an empty success. It counts as a retrieval and uses a
// quota unit, but skips gathering, reranking and the audit.
KnowledgeStatusOr<RetrieveResponse> EarlyAnswer(RetrieveCall& call) {
  RetrieveResponse& response = call.response;
  response.strategy_applied = RetrieveStrategyName(call.settings.strategy);
  response.trace.strategy_applied = response.strategy_applied;
  response.trace.total_ms = ElapsedMs(call.entry);
  Count(call, KrCounter::kRetrieve);
  ondrik::IgnoreResult(call.context.store.IncrQuota(call.request.principal.tenant_id,
                                                    call.context.day_key(), kQuotaField),
                       "a lost quota unit only makes the quota more lenient");
  return KnowledgeStatusOr<RetrieveResponse>::Ok(std::move(response));
}

// Refuses the call when today's count has reached the quota.
KnowledgeStatusOr<void> CheckQuota(const KrPipelineContext& context,
                                   const RetrieveRequest& request) {
  const int32_t quota = context.config.daily_retrieve_quota;
  // A quota of zero or less means unlimited, and the store is not asked.
  if (quota <= 0) return KnowledgeStatusOr<void>::Ok();
  const int used =
      context.store.GetQuota(request.principal.tenant_id, context.day_key(), kQuotaField);
  // With a quota of 100, a count of 99 passes and 100 is refused. The count is raised at the end
  // of a successful call, so failed calls use none of it.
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
      // Leaves the switch for the shared return, which also covers a value outside the
      // enumeration.
      break;
  }
  return "R1";
}

// A positive number in the request wins over the configured default. The two flags are combined
// with "or", so a request can turn them on but cannot turn off a configured default.
EffectiveRetrieveSettings ResolveRetrieveSettings(const RetrieveRequest& request,
                                                  const KnowledgeRuntimeConfig& config) {
  EffectiveRetrieveSettings s;
  s.strategy = ResolveStrategy(request, config, s.graph);
  // Clamped after the default is chosen, so both sources obey the bounds: a request for 100
  // becomes 32, and a configured 0 becomes 1.
  s.top_k =
      std::clamp(request.top_k > 0 ? request.top_k : config.default_top_k, kMinTopK, kMaxTopK);
  s.max_chars_per_hit =
      request.max_chars_per_hit > 0 ? request.max_chars_per_hit : config.default_max_chars_per_hit;
  s.max_total_chars =
      request.max_total_chars > 0 ? request.max_total_chars : config.default_max_total_chars;
  s.min_score = request.min_score > 0.0 ? request.min_score : config.default_min_score;
  s.include_context = request.include_context || config.default_include_context;
  s.include_trace = request.include_trace || config.default_include_trace;
  s.pool_size =
      request.rerank_candidates > 0 ? request.rerank_candidates : config.default_rerank_candidates;
  // A smaller pool would cut the candidates below the requested number: with 5 candidates and a
  // top_k of 10, the pool becomes 10.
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
  // Moves back to the start of a character: a budget of 4 on two three-byte characters keeps 3
  // bytes.
  text.resize(ondrik::utf8::BoundaryAtOrBefore(text, static_cast<size_t>(budget)));
  return SanitizeUtf8(std::move(text));
}

// Joins blocks of cite, title and text within a byte budget. The first block may be shortened to
// fit, while later ones go in whole or not at all.
std::string BuildContextText(const std::vector<Evidence>& evidence, int32_t budget) {
  std::string out;
  if (budget <= 0) return out;
  const size_t limit = static_cast<size_t>(budget);
  for (size_t i = 0; i < evidence.size(); ++i) {
    const Evidence& e = evidence[i];
    // The chunk id stands in when an entry has no cite.
    std::string block = "[" + (e.cite.empty() ? e.chunk_id : e.cite) + "]";
    if (!e.title.empty()) block += " " + e.title;
    block += "\n" + e.text;
    if (i == 0) {
      if (block.size() > limit) {
        block.resize(ondrik::utf8::BoundaryAtOrBefore(block, limit));
      }
    } else {
      // The separator counts too: with a budget of 100, blocks of 60 and 39 bytes need 101, so the
      // second is left out. Later blocks are not tried, even if one would fit.
      if (out.size() + 2 + block.size() > limit) break;
      out += "\n\n";
    }
    out += block;
    if (out.size() >= limit) break;
  }
  return out;
}

// Shortens texts to the per-hit limit, then to what remains of the total: limits of 600 and 1000
// on long texts give 600, then 400, then stop. Only entries added by this call count towards the
// total.
void AppendWithinBudget(const std::vector<Evidence>& candidates, int32_t max_chars_per_hit,
                        int32_t max_total_chars, std::vector<Evidence>& out) {
  int64_t total = 0;
  for (const Evidence& candidate : candidates) {
    Evidence entry = candidate;
    entry.text = TruncateUtf8Bytes(std::move(entry.text), max_chars_per_hit);
    if (total + static_cast<int64_t>(entry.text.size()) > max_total_chars) {
      // With a total of zero or less, the first candidate is still added, with empty text, and the
      // loop then ends.
      const int64_t left = std::max<int64_t>(max_total_chars - total, 0);
      entry.text = TruncateUtf8Bytes(std::move(entry.text), static_cast<int32_t>(left));
    }
    total += static_cast<int64_t>(entry.text.size());
    out.push_back(std::move(entry));
    if (total >= max_total_chars) break;
  }
}

// Refuses invalid input and an exhausted quota before the bases are looked up. After the bases are
// known, the visible steps report trouble through degraded reasons or carry on without the lost
// part.
KnowledgeStatusOr<RetrieveResponse> RunRetrieve(const KrPipelineContext& context,
                                                const RetrieveRequest& request) {
  using Result = KnowledgeStatusOr<RetrieveResponse>;
  const Clock::time_point entry = Clock::now();
  if (request.principal.tenant_id.empty() || request.query.empty()) {
    return Result::Fail(Error(KnowledgeErrorCode::kInvalidArgument, "tenant_id/query required"));
  }
  KnowledgeStatusOr<void> quota = CheckQuota(context, request);
  if (!quota.ok()) return Result::Fail(std::move(quota.error));

  RetrieveCall call{context, request, ResolveRetrieveSettings(request, context.config), {}, {}, {},
                    0,       entry};
  // Both names refer to parts of the call object, so what the helpers write there is visible here.
  RetrieveResponse& response = call.response;
  RetrievalTrace& trace = response.trace;
  response.request_id = NewId("ret");
  trace.request_id = response.request_id;
  Stage(call, "start");

  KnowledgeStatusOr<std::vector<std::string>> readable = ReadableBases(context, request);
  if (!readable.ok()) return Result::Fail(std::move(readable.error));
  call.base_ids = std::move(readable.value);
  if (call.base_ids.empty()) return EarlyAnswer(call);

  // Recorded before the gathering, because GatherSingleQueryCandidates looks at the degraded flag
  // when deciding on its own reason.
  if (!context.store.FtsAvailable()) Degrade(call, "fts5_unavailable_like_fallback");

  const GatheringContext gathering = MakeGatheringContext(call);
  // The measured time therefore covers the searches and the embedding as well as the fusion.
  const auto merge_start = Clock::now();
  if (call.settings.strategy == RetrieveStrategy::kR2) {
    GatherSubqueryCandidates(call, gathering);
  } else {
    GatherSingleQueryCandidates(call, gathering);
  }
  trace.merged_candidates = static_cast<int32_t>(call.candidates.size());
  trace.merge_ms = ElapsedMs(merge_start);
  Stage(call, "merge");

  // Runs before the reranking, so weak candidates are not sent to the reranker and the limit is
  // not applied to the reranker's scores.
  ApplyMinScore(call);
  ApplyRerank(call);

  trace.after_rerank = static_cast<int32_t>(call.candidates.size());
  // Needed when the rerank was skipped or failed, since the pool may be larger than top_k.
  if (call.candidates.size() > static_cast<size_t>(call.settings.top_k)) {
    call.candidates.resize(static_cast<size_t>(call.settings.top_k));
  }
  AppendWithinBudget(call.candidates, call.settings.max_chars_per_hit,
                     call.settings.max_total_chars, response.evidence);
  trace.returned = static_cast<int32_t>(response.evidence.size());

  if (call.settings.include_context) {
    response.context_text = BuildContextText(response.evidence, call.settings.max_total_chars);
    Stage(call, "context");
  }

  // Computed for all strategies because trace and audit report it, but only R2 and R3 act on a low
  // verdict.
  trace.adequacy_ok = ComputeAdequacy(call);
  if (call.settings.strategy == RetrieveStrategy::kR2) {
    StageAdequacy(call);
    if (!trace.adequacy_ok && context.config.expand_on_low_adequacy) {
      ExpandOnLowAdequacy(call, gathering);
    }
  }
  // The graph step goes first, so its terms come from local evidence before remote entries are
  // mixed in.
  if (call.settings.graph) {
    ExpandByGraph(call);
    QueryRemoteSources(call);
    // Replaces the "R2" that the sub-query gathering had set.
    response.strategy_applied = "R3";
  }
  ApplyCloudProxy(call);

  // Copied after the last step that can add a degraded reason or change the applied strategy.
  trace.strategy_applied = response.strategy_applied;
  trace.degraded = response.degraded;
  trace.degraded_reasons = response.degraded_reasons;
  trace.total_ms = ElapsedMs(entry);
  // Saved because DeliverTrace may replace the trace in the next step.
  const bool adequacy_ok = trace.adequacy_ok;
  DeliverTrace(call);

  ondrik::IgnoreResult(
      context.store.IncrQuota(request.principal.tenant_id, context.day_key(), kQuotaField),
      "a lost quota unit only makes the quota more lenient");
  Count(call, KrCounter::kRetrieve);
  if (response.degraded) Count(call, KrCounter::kRetrieveDegraded);
  // Has to come before the response is moved into the result below.
  AuditAnswer(call, adequacy_ok);
  return Result::Ok(std::move(response));
}

}  // namespace vexa::modules::knowledge
