// Retrieve of the in-process runtime against the two searches it is built
// on, run raw on the same SQLite file and vectors.
//
// Fixture per size: one tenant-visible base with N chunks of 40 words drawn
// from a 4000-word vocabulary, each chunk with its knowledge object, its
// full-text row and a 384-dimension bag-of-words embedding. 200 queries of
// three words are drawn from the chunk words.
//
// Pipeline side: Retrieve, strategy R1 with default settings, one thread.
// Raw side: the query embedding, the same FTS5 MATCH (EscapeFtsQuery
// expression, ORDER BY bm25 LIMIT 32) on its own connection, statement
// prepared once, and hnswlib searchKnn with k 32 on an index prebuilt from
// the rows the pipeline searches, with the same M, ef_construction and ef:
// what a hand-written use of the two libraries does for the same search.
// The two sides take turns on every query (the order alternating); the R1
// figure is the median of per-round ratios over rounds of 10 queries (target
// <= 1.2), which holds under a shared machine's changing load where a ratio
// of two separate percentiles did not.
//
// The index build: the runtime's first retrieval (which builds the index)
// is timed for information; a retrieval started while that build runs is
// measured against the exact scan of the same rows plus the raw full-text
// search (target <= 2x: a search never waits for a build); then the
// library's build alone against a raw hnswlib build of the same rows on all
// cores, in paired rounds (target <= 1.2x; --one-thread-build also shows a
// one-thread raw build).
//
// Strategy R2 on three-clause forms of the same queries is measured against
// (sub-queries + 1) times the raw time (target <= 1.5). Recall@10 of the
// HNSW path against the exact scan on the bag-of-words rows and on clustered
// dense rows (target >= 0.95). Both sides must find the same candidates
// (full-text rows and vector hits per query, summed), or the run fails with
// exit code 3; --plant-mismatch makes the raw side search another tenant's
// full text, to show that the check fails. --answers=FILE writes every
// answer, --vector-mode= sets the runtime's vector mode (both for comparing
// two builds' answers).
#include <sqlite3.h>
#include <cstdlib>

#include <hnswlib/hnswlib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bag_of_words.h"
#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/retrieval/vector_search.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace kr = vexa::modules::knowledge;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDims = 384;
constexpr int kVocabulary = 4000;
constexpr int kWordsPerChunk = 40;
constexpr int kWordsPerQuery = 3;
constexpr int kScanCap = 50000;
constexpr double kTargetRatio = 1.2;
constexpr double kTargetR2Ratio = 1.5;
constexpr double kTargetRecall = 0.95;
constexpr double kTargetDuringBuild = 2.0;
constexpr double kTargetBuildRatio = 1.2;
constexpr std::size_t kQueriesPerRound = 10;
constexpr int kBuildRounds = 3;

bool planted_mismatch = false;

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("kr_retrieve_bench");
  return figures;
}

// The retrieval tests' bag-of-words vectors at the benchmark's dimension.
std::vector<float> BagOfWords(const std::string& text) {
  return kr::testing::BagOfWordsVector(text, kDims);
}

class BagOfWordsClient : public kr::IKrEmbeddingClient {
 public:
  kr::KnowledgeStatusOr<kr::EmbedResult> Embed(const kr::EmbedRequest& request) override {
    kr::EmbedResult result;
    result.model = "bow-bench-384";
    result.vector = BagOfWords(request.text);
    result.dims = kDims;
    return kr::KnowledgeStatusOr<kr::EmbedResult>::Ok(std::move(result));
  }
  const char* BackendName() const override { return "bag_of_words_bench"; }
};

std::string Word(int i) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo",
                                           "ze", "pa", "do", "fi", "gu", "he", "ja", "bo"};
  std::string w;
  int n = i + 1;
  while (n > 0) {
    w += kSyllables[n % 16];
    n /= 16;
  }
  return w;
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& value) {
  sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void Step(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    std::fprintf(stderr, "step failed\n");
    std::exit(1);
  }
  sqlite3_reset(stmt);
}

// Writes the chunks, objects, full-text rows and embeddings in one
// transaction, into the tables the store created.
void Seed(const fs::path& db_path, const std::vector<std::string>& texts) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  Exec(db, "BEGIN");
  Exec(db,
       "INSERT INTO document(id,knowledge_base_id,source_id,tenant_id,title,mime,uri,byte_size,"
       "content_hash,status,error,created_at_ms,updated_at_ms,body) VALUES('doc','kb','src','t1',"
       "'Bench corpus','text/plain','',0,'','indexed','',1,1,'')");
  sqlite3_stmt* chunk = Prepare(db,
                                "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,"
                                "ordinal,text,token_est,metadata_json) VALUES(?,'doc','kb','t1',?,"
                                "?,1,'{}')");
  sqlite3_stmt* object = Prepare(db,
                                 "INSERT INTO knowledge_object(id,knowledge_base_id,source_id,"
                                 "tenant_id,type,title,text,document_id,chunk_id,revision,"
                                 "quality_score,metadata_json,created_at_ms) VALUES(?,'kb','src',"
                                 "'t1','passage','Bench corpus',?,'doc',?,1,0,'{}',1)");
  sqlite3_stmt* fts = Prepare(db,
                              "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,"
                              "tenant_id) VALUES(?,?,'doc','kb','t1')");
  sqlite3_stmt* emb = Prepare(db,
                              "INSERT INTO embedding(chunk_id,knowledge_object_id,model_id,dim,"
                              "vector,created_at_ms) VALUES(?,?,'bow-bench-384',?,?,1)");
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string oid = "o" + std::to_string(i);
    BindText(chunk, 1, id);
    sqlite3_bind_int(chunk, 2, static_cast<int>(i));
    BindText(chunk, 3, texts[i]);
    Step(chunk);
    BindText(object, 1, oid);
    BindText(object, 2, texts[i]);
    BindText(object, 3, id);
    Step(object);
    BindText(fts, 1, texts[i]);
    BindText(fts, 2, id);
    Step(fts);
    const std::vector<float> v = BagOfWords(texts[i]);
    BindText(emb, 1, id);
    BindText(emb, 2, oid);
    sqlite3_bind_int(emb, 3, kDims);
    sqlite3_bind_blob(emb, 4, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    Step(emb);
  }
  for (auto* s : {chunk, object, fts, emb}) sqlite3_finalize(s);
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

std::vector<float> Normalized(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum > 0) {
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= scale;
  }
  return v;
}

float Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return na > 0 && nb > 0 ? static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb))) : 0.0f;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

struct RawSide {
  sqlite3* db = nullptr;
  sqlite3_stmt* match = nullptr;
  std::unique_ptr<hnswlib::InnerProductSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

// One line per evidence of an answer, for comparing the answers of two builds
// (--answers=FILE): everything a caller sees of a hit but the timings.
void WriteAnswer(std::FILE* out, const std::string& query, const kr::RetrieveResponse& answer) {
  if (out == nullptr) return;
  std::fprintf(out, "Q %s | %s | %d\n", query.c_str(), answer.strategy_applied.c_str(),
               answer.degraded ? 1 : 0);
  for (const kr::Evidence& e : answer.evidence) {
    std::fprintf(out, "  %s %s %s %s [%s] %.6f %s\n", e.object_id.c_str(), e.chunk_id.c_str(),
                 e.document_id.c_str(), e.knowledge_base_id.c_str(), e.title.c_str(), e.score,
                 e.cite.c_str());
  }
}

// Builds the raw side's index (M 16, ef_construction 200, seed 100, ef 64) on
// `threads` threads; returns the time it took.
double BuildRaw(RawSide& raw, const std::vector<std::vector<float>>& rows, unsigned threads) {
  const auto start = Clock::now();
  raw.index =
      std::make_unique<hnswlib::HierarchicalNSW<float>>(raw.space.get(), rows.size(), 16, 200, 100);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < rows.size(); i = next++) {
      raw.index->addPoint(Normalized(rows[i]).data(), i);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < std::max(threads, 1u); ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  raw.index->setEf(64);
  return Ms(Clock::now() - start);
}

// Rows around 64 random centres at the benchmark's dimension, the shape of
// real embedding models' vectors; queries are drawn the same way.
std::vector<std::vector<float>> Clustered(size_t count, uint32_t seed) {
  std::mt19937 gen(42);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(64, std::vector<float>(kDims));
  for (auto& centre : centres) {
    for (float& x : centre) x = unit(gen);
  }
  gen.seed(seed);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::vector<std::vector<float>> rows(count, std::vector<float>(kDims));
  for (auto& row : rows) {
    const auto& centre = centres[gen() % centres.size()];
    for (size_t d = 0; d < row.size(); ++d) row[d] = centre[d] + noise(gen);
  }
  return rows;
}

// Recall@10 of the HNSW path against the exact scan (ids; dense vectors have
// no ties), with the default search breadth (64) and, for choosing
// hnsw_ef_search, two wider ones on the same index.
void PrintClusteredRecall(size_t count, size_t query_count) {
  const auto rows = Clustered(count, 7);
  const auto queries = Clustered(query_count, 8);
  kr::VectorSearchOptions options;
  options.k = 10;
  options.mode = "hnsw";
  kr::VectorSearchOptions brute = options;
  brute.mode = "brute";
  const auto start = Clock::now();
  kr::SearchVectorsTopK(queries[0], rows, options, nullptr);
  std::printf("  clustered rows: index built in %.0f ms (the library's build)\n",
              Ms(Clock::now() - start));
  std::vector<std::vector<kr::VectorSearchHit>> exact;
  for (const auto& q : queries) exact.push_back(kr::SearchVectorsTopK(q, rows, brute, nullptr));
  for (const int ef : {0, 96, 128}) {
    options.hnsw_ef_search = ef;
    size_t found = 0, wanted = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
      const auto approx = kr::SearchVectorsTopK(queries[i], rows, options, nullptr);
      wanted += exact[i].size();
      for (const auto& e : exact[i]) {
        for (const auto& a : approx) found += a.row_index == e.row_index;
      }
    }
    const double recall = wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 0.0;
    const std::string figure = std::to_string(count / 1000) + "k clustered recall@10";
    if (ef == 0) {
      Report().AtLeast(figure + ", ef 64", kTargetRecall, ondrik::bench::Single(recall), "");
    } else {
      Report().Info(figure + ", ef " + std::to_string(ef), ondrik::bench::Single(recall), "");
    }
  }
}

std::string g_vector_mode;  // --vector-mode=: the runtime's vector_mode

void RunSize(const fs::path& root, int size, int query_count, std::FILE* answers,
             bool one_thread_build) {
  const fs::path dir = root / ("kr_retrieve_bench_" + std::to_string(size));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937 gen(static_cast<std::mt19937::result_type>(size));
  std::uniform_int_distribution<int> pick(0, kVocabulary - 1);
  std::vector<std::string> texts(static_cast<size_t>(size));
  for (auto& text : texts) {
    for (int w = 0; w < kWordsPerChunk; ++w) text += (w ? " " : "") + Word(pick(gen));
  }
  std::vector<std::string> queries(static_cast<size_t>(query_count));
  std::uniform_int_distribution<int> pick_chunk(0, size - 1);
  for (auto& q : queries) {
    const std::string& source = texts[static_cast<size_t>(pick_chunk(gen))];
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t end; (end = source.find(' ', start)) != std::string::npos; start = end + 1) {
      words.push_back(source.substr(start, end - start));
    }
    for (int w = 0; w < kWordsPerQuery; ++w) q += (w ? " " : "") + words[gen() % words.size()];
  }

  kr::KnowledgeRuntimeConfig config;
  config.data_dir = dir.string();
  config.vector_mode = g_vector_mode;
  kr::KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<BagOfWordsClient>();
  auto runtime = kr::CreateKnowledgeRuntime(config, std::move(deps));
  if (!runtime->EnsureSchema().ok()) {
    std::fprintf(stderr, "schema failed\n");
    std::exit(1);
  }
  kr::CreateBaseRequest create;
  create.principal.tenant_id = "t1";
  create.principal.user_id = "u1";
  create.name = "bench";
  create.visibility = "tenant";
  create.knowledge_base_id = "kb";
  if (!runtime->CreateBase(create).ok()) std::abort();
  const auto seed_start = Clock::now();
  Seed(dir / "edge.sqlite", texts);
  std::printf("size %d: seeded in %.0f ms\n", size, Ms(Clock::now() - seed_start));

  kr::RetrieveRequest request;
  request.principal = create.principal;
  request.query = queries[0];
  const std::string label = std::to_string(size / 1000) + "k";

  // Raw side: the rows the pipeline searches are the first scan-cap rows the
  // store loads.
  auto store = kr::NewSqliteKrStore();
  if (!store->Open((dir / "edge.sqlite").string()).ok()) std::abort();
  const auto load_start = Clock::now();
  auto loaded = store->LoadEmbeddings("t1", {"kb"}, kScanCap);
  const double load_ms = Ms(Clock::now() - load_start);
  std::vector<std::vector<float>> rows;
  for (auto& row : loaded.value) rows.push_back(std::move(row.vector));
  RawSide raw;
  sqlite3_open((dir / "edge.sqlite").c_str(), &raw.db);
  raw.match = Prepare(raw.db,
                      "SELECT chunk_id,document_id,knowledge_base_id,tenant_id,text,"
                      "bm25(chunk_fts) AS rank FROM chunk_fts WHERE chunk_fts MATCH ? AND "
                      "tenant_id=? AND knowledge_base_id IN (?) ORDER BY rank LIMIT 32");
  size_t sink = 0;
  // The raw full-text search of `q`: the rows it found.
  auto raw_fts = [&](const std::string& q) {
    long long found = 0;
    BindText(raw.match, 1, kr::EscapeFtsQuery(q));
    // The planted mismatch searches another tenant's full text.
    BindText(raw.match, 2, planted_mismatch ? "t2" : "t1");
    BindText(raw.match, 3, "kb");
    while (sqlite3_step(raw.match) == SQLITE_ROW) {
      sink += static_cast<size_t>(sqlite3_column_bytes(raw.match, 4));
      ++found;
    }
    sqlite3_reset(raw.match);
    return found;
  };
  kr::VectorSearchOptions exact_scan;
  exact_scan.k = 32;
  exact_scan.mode = "brute";

  // The first retrieval builds the index on its own thread; retrievals
  // started meanwhile take turns with the exact scan of the same rows plus
  // the raw full-text search.
  std::atomic<bool> build_done{false};
  double first_ms = 0;
  std::string first_strategy;
  std::thread first([&] {
    kr::RetrieveRequest warm = request;
    const auto warm_start = Clock::now();
    auto answer = runtime->Retrieve(warm);
    first_ms = Ms(Clock::now() - warm_start);
    first_strategy = answer.value.strategy_applied;
    for (const std::string& stage : answer.value.trace.stages) first_strategy += " " + stage;
    build_done = true;
  });
  // A head start of twice a row load, so that the first call reaches its
  // build before any other retrieval reaches the vector search.
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(50 + 2 * load_ms));
  std::vector<double> during_ms, exact_ms;
  bool during_first = true;
  for (size_t n = 1; !build_done && n < queries.size(); ++n) {
    kr::RetrieveRequest during = request;
    during.query = queries[n];
    double a = 0, b = 0;
    bool met_build = false;
    const bool started_during_build = !build_done;
    ondrik::bench::RunPaired(
        during_first,
        [&] {
          const auto start = Clock::now();
          auto answer = runtime->Retrieve(during);
          a = Ms(Clock::now() - start);
          // Only a search that met the build (and so answered by the exact
          // scan) counts.
          const auto& stages = answer.value.trace.stages;
          met_build = std::find(stages.begin(), stages.end(), "vector_brute") != stages.end();
        },
        [&] {
          const auto start = Clock::now();
          raw_fts(queries[n]);
          sink += kr::SearchVectorsTopK(BagOfWords(queries[n]), rows, exact_scan, nullptr).size();
          b = Ms(Clock::now() - start);
        });
    if (!started_during_build) break;
    if (!met_build) continue;
    during_ms.push_back(a);
    exact_ms.push_back(b);
  }
  first.join();
  Report().Info(label + " first retrieval, index build included", ondrik::bench::Single(first_ms),
                " ms");
  if (Report().Check(label + " retrievals ran during the build", !during_ms.empty())) {
    Report().AtMost(label + " retrieval during the build / exact scan", kTargetDuringBuild,
                    ondrik::bench::RoundRatios(during_ms, exact_ms, 1));
  }
  std::printf("  first query strategy %s, %zu retrievals during the build\n",
              first_strategy.c_str(), during_ms.size());

  // The library's build alone against a raw build of the same rows on all
  // cores. Each round appends one more copy of the first row, so that the
  // rows differ from every cached index's and both sides build afresh.
  raw.space = std::make_unique<hnswlib::InnerProductSpace>(kDims);
  kr::VectorSearchOptions library;
  library.k = 32;
  library.mode = "hnsw";
  std::vector<std::vector<float>> build_rows = rows;
  const ondrik::bench::Spread build_ratio = ondrik::bench::PairedRatio(
      kBuildRounds,
      [&] {
        build_rows.push_back(rows[0]);
        const auto start = Clock::now();
        kr::VectorSearchStats stats;
        sink += kr::SearchVectorsTopK(BagOfWords(queries[0]), build_rows, library, &stats).size();
        Report().Check(label + " library build ran", stats.rebuilt);
        return Ms(Clock::now() - start);
      },
      [&] {
        RawSide round;
        round.space = std::make_unique<hnswlib::InnerProductSpace>(kDims);
        return BuildRaw(round, build_rows, std::thread::hardware_concurrency());
      });
  Report().AtMost(label + " index build library / raw hnswlib on all cores", kTargetBuildRatio,
                  build_ratio);
  const double all_cores_ms = BuildRaw(raw, rows, std::thread::hardware_concurrency());
  Report().Info(label + " raw index build, all cores", ondrik::bench::Single(all_cores_ms), " ms");
  if (one_thread_build) {
    RawSide serial;
    serial.space = std::make_unique<hnswlib::InnerProductSpace>(kDims);
    const double one_thread_ms = BuildRaw(serial, rows, 1);
    Report().Info(label + " raw index build, all cores / one thread",
                  ondrik::bench::Single(all_cores_ms / one_thread_ms), "x");
  }

  // The two sides take turns on each query (which goes first alternates), so
  // that a change of the machine's load meets both alike.
  std::vector<double> pipeline_ms;
  std::vector<double> raw_ms;
  double fts_ms = 0, embed_ms = 0, merge_ms = 0;
  long long pipeline_fts = 0, pipeline_vec = 0, raw_fts_rows = 0, raw_vec = 0;
  auto run_pipeline = [&](const std::string& q) {
    request.query = q;
    const auto start = Clock::now();
    auto answer = runtime->Retrieve(request);
    pipeline_ms.push_back(Ms(Clock::now() - start));
    fts_ms += static_cast<double>(answer.value.trace.fts_ms);
    embed_ms += static_cast<double>(answer.value.trace.embed_ms);
    merge_ms += static_cast<double>(answer.value.trace.merge_ms);
    pipeline_fts += answer.value.trace.fts_candidates;
    pipeline_vec += answer.value.trace.vec_candidates;
    WriteAnswer(answers, q, answer.value);
  };
  auto run_raw = [&](const std::string& q) {
    const auto start = Clock::now();
    const std::vector<float> v = Normalized(BagOfWords(q));
    raw_fts_rows += raw_fts(q);
    auto found = raw.index->searchKnn(v.data(), 32);
    raw_vec += static_cast<long long>(found.size());
    sink += found.size();
    raw_ms.push_back(Ms(Clock::now() - start));
  };
  bool pipeline_first = true;
  for (const std::string& q : queries) {
    ondrik::bench::RunPaired(
        pipeline_first, [&] { run_pipeline(q); }, [&] { run_raw(q); });
  }
  sqlite3_finalize(raw.match);
  sqlite3_close(raw.db);
  Report().CheckSame(label + " R1: full-text candidates", pipeline_fts, raw_fts_rows);
  Report().CheckSame(label + " R1: vector candidates", pipeline_vec, raw_vec);

  // R2: the same queries with a "?" after their second word, so that the
  // planner makes three sub-queries (the whole query and both clauses).
  // Baseline per query: its raw time times (sub-queries + 1), the gatherings
  // R2 may run with its expansion.
  std::vector<double> r2_ms, r2_base_ms;
  double subqueries = 0;
  kr::RetrieveRequest planned = request;
  planned.strategy = "R2";
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::string& q = queries[i];
    const size_t second = q.find(' ', q.find(' ') + 1);
    planned.query = second == std::string::npos ? q : q.substr(0, second) + "?" + q.substr(second);
    const auto start = Clock::now();
    auto answer = runtime->Retrieve(planned);
    r2_ms.push_back(Ms(Clock::now() - start));
    const double n_sub = static_cast<double>(answer.value.trace.subqueries.size());
    subqueries += n_sub;
    r2_base_ms.push_back(raw_ms[i] * (n_sub + 1.0));
  }
  std::printf("  R2         p50 %.2f ms  p95 %.2f ms  (mean %.2f sub-queries)\n",
              Percentile(r2_ms, 0.50), Percentile(r2_ms, 0.95),
              subqueries / static_cast<double>(queries.size()));
  Report().AtMost(label + " R2 p50 / ((sub-queries + 1) x raw)", kTargetR2Ratio,
                  ondrik::bench::RoundRatios(r2_ms, r2_base_ms, kQueriesPerRound));

  // Recall@10 of the HNSW path against the exact scan over the same rows.
  // Bag-of-words cosines tie often, so a hit also counts when its cosine
  // equals the exact tenth best (tie-aware); the strict id overlap is shown
  // beside it.
  kr::VectorSearchOptions options;
  options.k = 10;
  options.mode = "hnsw";
  kr::VectorSearchOptions brute = options;
  brute.mode = "brute";
  size_t strict = 0, tie_aware = 0, wanted = 0;
  for (const auto& q : queries) {
    const std::vector<float> v = BagOfWords(q);
    const auto exact = kr::SearchVectorsTopK(v, rows, brute, nullptr);
    const auto approx = kr::SearchVectorsTopK(v, rows, options, nullptr);
    if (exact.empty()) continue;
    wanted += exact.size();
    const float tenth = exact.back().similarity;
    for (const auto& a : approx) {
      bool listed = false;
      for (const auto& e : exact) listed = listed || a.row_index == e.row_index;
      strict += listed;
      tie_aware += listed || Cosine(v, rows[a.row_index]) >= tenth - 1e-6f;
    }
  }
  const double recall = wanted ? static_cast<double>(tie_aware) / static_cast<double>(wanted) : 0.0;
  const double strict_recall =
      wanted ? static_cast<double>(strict) / static_cast<double>(wanted) : 0.0;

  const double p50 = Percentile(pipeline_ms, 0.50), p95 = Percentile(pipeline_ms, 0.95);
  const double r50 = Percentile(raw_ms, 0.50), r95 = Percentile(raw_ms, 0.95);
  const double n = static_cast<double>(queries.size());
  std::printf("  Retrieve   p50 %.2f ms  p95 %.2f ms\n", p50, p95);
  std::printf("  raw        p50 %.2f ms  p95 %.2f ms  (%zu)\n", r50, r95, sink % 10);
  Report().AtMost(label + " R1 Retrieve / raw", kTargetRatio,
                  ondrik::bench::RoundRatios(pipeline_ms, raw_ms, kQueriesPerRound));
  Report().Info(label + " R1 p95 Retrieve / raw", ondrik::bench::Single(p95 / r95), "x");
  std::printf("  trace mean fts_ms %.2f  embed_ms %.2f  merge_ms %.2f\n", fts_ms / n, embed_ms / n,
              merge_ms / n);
  Report().AtLeast(label + " bag-of-words recall@10, tie-aware", kTargetRecall,
                   ondrik::bench::Single(recall), "");
  Report().Info(label + " bag-of-words recall@10, strict", ondrik::bench::Single(strict_recall),
                "");
  PrintClusteredRecall(static_cast<size_t>(size), 200);
  runtime.reset();
  store.reset();
  fs::remove_all(dir);
}

std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(',', start);
    sizes.push_back(std::stoi(text.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
  spdlog::set_level(spdlog::level::warn);
  std::vector<int> sizes = {10000, 100000};
  int queries = 200;
  fs::path dir = fs::temp_directory_path();
  std::FILE* answers = nullptr;
  bool one_thread_build = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) sizes = ParseSizes(arg.substr(8));
    if (arg.rfind("--queries=", 0) == 0) queries = std::stoi(arg.substr(10));
    if (arg.rfind("--dir=", 0) == 0) dir = arg.substr(6);
    if (arg == "--one-thread-build") one_thread_build = true;
    if (arg.rfind("--vector-mode=", 0) == 0) g_vector_mode = arg.substr(14);
    if (arg.rfind("--answers=", 0) == 0) answers = std::fopen(arg.substr(10).c_str(), "w");
  }
  for (int size : sizes) RunSize(dir, size, queries, answers, one_thread_build);
  if (answers != nullptr) std::fclose(answers);
  return Report().ExitCode();
}
