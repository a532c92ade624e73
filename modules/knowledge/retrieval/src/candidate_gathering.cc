/*
 * Turns one query text into two candidate lists, full-text hits from the store and nearest stored
 * embeddings, both as Evidence records. The full-text half runs first; the vector half embeds the
 * query, fetches the matching rows through the row cache and ranks them by similarity. Both halves
 * write trace stages and degraded reasons into the one response held by the context, so the order
 * of the calls is the order of the trace. Problems end a half early and leave its list short or
 * empty instead of returning an error.
 */
#include "src/candidate_gathering.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "src/embedding_row_cache.h"
#include "src/rank_fusion.h"
#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/retrieval/vector_search.h"

namespace vexa::modules::knowledge {

namespace {

// Each list asks for four times top_k, leaving spare candidates for the later score minimum,
// rerank and cut. With top_k at most 32 the product stays at or below 128.
constexpr int32_t kCandidatesPerHit = 4;
constexpr int32_t kDefaultScanCap = 50000;
constexpr const char* kHashStubModel = "hash-stub";
constexpr const char* kHashStubBackend = "hash_stub";

// A NaN score would break the ordering that later sorting relies on, so NaN and infinities become
// 0.
double FiniteOr0(double value) { return std::isfinite(value) ? value : 0.0; }

// Reasons are appended without a duplicate check, so a response used for several queries can hold
// the same one twice.
void Degrade(RetrieveResponse& response, const char* reason) {
  response.degraded = true;
  response.degraded_reasons.emplace_back(reason);
}

void Stage(RetrieveResponse& response, std::string stage) {
  response.trace.stages.push_back(std::move(stage));
}

Evidence FromFtsHit(FtsHit&& hit) {
  Evidence evidence;
  evidence.chunk_id = std::move(hit.chunk_id);
  evidence.document_id = std::move(hit.document_id);
  evidence.knowledge_base_id = std::move(hit.knowledge_base_id);
  evidence.text = std::move(hit.text);
  // The sign is flipped so that a larger score means a better hit, as with similarities: rank -2.5
  // becomes score 2.5.
  evidence.score = FiniteOr0(-hit.rank);
  // Reads the ids from the evidence because those in the hit have already been moved out.
  evidence.cite = MakeCite(evidence.document_id, evidence.chunk_id);
  return evidence;
}

// Each hit's object (the chunk itself when it has none) and its document's
// title, looked up for all hits together.
void AddHitDetails(const IKrStore& store, std::vector<Evidence>& fts_list) {
  std::vector<std::string> chunk_ids;
  std::vector<std::string> document_ids;
  chunk_ids.reserve(fts_list.size());
  document_ids.reserve(fts_list.size());
  for (const Evidence& evidence : fts_list) {
    chunk_ids.push_back(evidence.chunk_id);
    document_ids.push_back(evidence.document_id);
  }
  KnowledgeStatusOr<IKrStore::HitDetails> details = store.GetHitDetails(chunk_ids, document_ids);
  if (!details.ok()) {
    // A failed lookup costs only the details: the hits stay, each chunk stands in as its own
    // object, and titles are left unset.
    for (Evidence& evidence : fts_list) evidence.object_id = evidence.chunk_id;
    return;
  }
  const auto& objects = details.value.object_by_chunk;
  const auto& titles = details.value.title_by_document;
  for (Evidence& evidence : fts_list) {
    const auto object = objects.find(evidence.chunk_id);
    evidence.object_id = object != objects.end() ? object->second : evidence.chunk_id;
    const auto title = titles.find(evidence.document_id);
    if (title != titles.end()) evidence.title = title->second;
  }
}

void GatherFullText(const GatheringContext& context, const std::string& query,
                    std::vector<Evidence>& fts_list) {
  // The store holds its lock while it searches: a huge question must not
  // hold it for long. The embedding half gets the question unchanged.
  bool truncated = false;
  const std::string expression = EscapeBoundedFtsQuery(query, &truncated);
  if (truncated) Stage(context.response, "query_truncated");
  KnowledgeStatusOr<std::vector<FtsHit>> hits = context.store.FtsSearch(
      context.principal.tenant_id, context.base_ids, expression, kCandidatesPerHit * context.top_k);
  if (!hits.ok()) {
    // The store went away after the access check: the answer says so
    // instead of passing for "no full-text hits".
    if (hits.error.code == KnowledgeErrorCode::kUnavailable) {
      Degrade(context.response, "store_unavailable");
    }
    return;
  }
  fts_list.reserve(hits.value.size());
  for (FtsHit& hit : hits.value) fts_list.push_back(FromFtsHit(std::move(hit)));
  if (!fts_list.empty()) AddHitDetails(context.store, fts_list);
}

// Records the row count and its warnings (none when the count failed).
void RecordRowCount(const GatheringContext& context, const EmbeddingRows& read, int32_t scan_cap) {
  // The count covers the scope's rows before the vector length filter, and it is recorded on
  // cached reads too.
  if (!read.count_ok) return;
  const int64_t rows = read.row_count;
  Stage(context.response, "vector_rows:" + std::to_string(rows));
  const int32_t warn_rows = context.config.vector_scale_warn_rows;
  if (warn_rows > 0 && rows >= warn_rows) {
    context.counters.Add(KrCounter::kVectorScaleWarn);
    Stage(context.response, "vector_scale_warn");
  }
  // Strictly greater, because a count equal to the cap still fits: with a cap of 50000, 50000 rows
  // pass and 50001 degrade the answer.
  if (rows > scan_cap) {
    Degrade(context.response, "vector_scan_capped");
    context.counters.Add(KrCounter::kVectorScanCapped);
  }
}

VectorSearchOptions SearchOptions(const GatheringContext& context) {
  const KnowledgeRuntimeConfig& config = context.config;
  VectorSearchOptions options;
  options.k = kCandidatesPerHit * context.top_k;
  options.mode = config.vector_mode.empty() ? "auto" : config.vector_mode;
  options.ann_min_rows = config.ann_min_rows;
  options.hnsw_m = config.hnsw_m;
  options.hnsw_ef_construction = config.hnsw_ef_construction;
  options.hnsw_ef_search = config.hnsw_ef_search;
  return options;
}

// Copies every field, since the row belongs to a cached set that other calls may be reading.
Evidence FromEmbRow(const EmbRow& row, float similarity) {
  Evidence evidence;
  evidence.object_id = row.object_id;
  evidence.document_id = row.document_id;
  evidence.chunk_id = row.chunk_id;
  evidence.knowledge_base_id = row.knowledge_base_id;
  evidence.title = row.title;
  evidence.text = row.text;
  evidence.score = FiniteOr0(static_cast<double>(similarity));
  evidence.cite = MakeCite(row.document_id, row.chunk_id);
  return evidence;
}

void GatherVectors(const GatheringContext& context, const std::string& query,
                   std::vector<Evidence>& vector_list) {
  RetrieveResponse& response = context.response;
  IKrEmbeddingClient* client = context.embedding_client;
  if (client == nullptr) return Degrade(response, "embedding_unavailable");

  EmbedRequest request;
  request.model =
      context.config.embedding_model.empty() ? kHashStubModel : context.config.embedding_model;
  request.text = query;
  request.tenant_id = context.principal.tenant_id;
  KnowledgeStatusOr<EmbedResult> embedded = client->Embed(request);
  if (!embedded.ok()) return Degrade(response, "embedding_unavailable");
  const EmbedResult& query_vector = embedded.value;
  // Hash vectors carry no meaning, so their similarities would be noise. The backend name is read
  // after Embed because a fallback client reports whichever client answered last.
  if (query_vector.model == kHashStubModel ||
      std::string(client->BackendName()) == kHashStubBackend) {
    return Stage(response, "vector_skipped_hash_stub");
  }
  // The first model that answers is kept when several queries share one response.
  if (response.embedding_model_id.empty()) response.embedding_model_id = query_vector.model;

  const int32_t scan_cap =
      context.config.vector_scan_cap > 0 ? context.config.vector_scan_cap : kDefaultScanCap;
  // The query vector's length is part of the scope, so only rows of that length come back and each
  // length is cached separately.
  const EmbeddingRowScope scope{&context.store, context.principal.tenant_id, context.base_ids,
                                scan_cap, query_vector.dims};
  // The shared pointer keeps the rows alive even if the cache drops its entry during the search.
  const std::shared_ptr<const EmbeddingRows> read = CachedEmbeddingRows(scope);
  RecordRowCount(context, *read, scan_cap);
  if (!read->load_ok || read->loaded_rows == 0) return;
  // Rows were loaded but none survived the length filter, as happens when they were embedded with
  // another vector size.
  if (read->vectors.empty()) return Stage(response, "vector_dim_mismatch_skip");

  VectorSearchStats stats;
  // The checksum was computed when the rows were read and is cached with them, so it need not be
  // worked out again for each query.
  const std::vector<VectorSearchHit> hits = SearchVectorsTopKWithChecksum(
      query_vector.vector, read->vectors, SearchOptions(context), &stats, read->checksum);
  // Names the path that produced the hits, so a requested "auto" shows up as "hnsw" or "brute".
  Stage(response, "vector_" + stats.mode);
  if (stats.rebuilt) {
    context.counters.Add(KrCounter::kVectorAnnRebuild);
    Stage(response, "vector_ann_rebuild");
  }
  if (stats.mode == "hnsw") context.counters.Add(KrCounter::kVectorAnnHits);
  for (const VectorSearchHit& hit : hits) {
    // Hits index the vectors, and rows is filled in step with them, so one index serves both.
    if (hit.row_index >= read->rows.size()) continue;
    vector_list.push_back(FromEmbRow(read->rows[hit.row_index], hit.similarity));
  }
}

}  // namespace

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  // The cast truncates, so 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

void GatherRetrievalCandidates(const GatheringContext& context, const std::string& query,
                               bool use_vector, std::vector<Evidence>& fts_list,
                               std::vector<Evidence>& vector_list, int64_t& fts_ms,
                               int64_t& vector_ms) {
  fts_list.clear();
  vector_list.clear();
  const auto fts_start = std::chrono::steady_clock::now();
  GatherFullText(context, query, fts_list);
  // Added rather than assigned, so the times of several queries sum up in the caller's totals.
  fts_ms += ElapsedMs(fts_start);
  if (!use_vector) return;
  const auto vector_start = std::chrono::steady_clock::now();
  GatherVectors(context, query, vector_list);
  vector_ms += ElapsedMs(vector_start);
}

}  // namespace vexa::modules::knowledge
