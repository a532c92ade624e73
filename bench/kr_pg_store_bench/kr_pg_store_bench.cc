// Overhead of the PostgreSQL knowledge store over libpq running the same
// statements, in the same run.
//
// Fixtures of 10,000 and 100,000 chunks (about 800 characters each, 2
// tenants, 4 bases) in databases of their own, made by the store's
// EnsureSchema and filled by raw SQL; the 100k fixture also has 384-float
// embeddings for 20,000 chunks (10,000 of them in the searched tenant). Then:
//   search  FtsSearch at limit 32 against PQexecParams of the same ranked
//           statement (then the ILIKE one when it finds nothing), p50 and p95,
//           for a rare word, common words and a CJK bigram (ILIKE); target at
//           most 1.2x raw;
//   vectors LoadEmbeddings of 10,000 rows against a raw fetch of the same
//           SELECT and a plain strtof loop over the vector texts; target at
//           most 1.3x raw.
//
// The store and raw calls run back to back, the order alternating; the
// samples are cut into rounds of 10 pairs (5 for the loads), and each
// figure is the median over rounds of the round's store percentile over its
// raw percentile (spread shown). Before the timed calls, one call of each
// side must return the same rows (count, and ids where the limit left no
// choice of rows), or the run fails with exit code 3; --plant-mismatch
// makes the raw side drop its last row.
//
//   kr_pg_store_bench --dsn=<connection string without dbname> [--small-only]
//                     [--plant-mismatch] [benchmark flags]
// The databases are dropped at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/store/kr_store_rules.h"
#include "vexa/modules/knowledge/store/pg_kr_store.h"

namespace {

using vexa::modules::knowledge::EscapeFtsQuery;
using vexa::modules::knowledge::LikeSubstringPattern;
using vexa::modules::knowledge::PgKrStore;
using vexa::modules::knowledge::QuotedPhrases;

constexpr int kSearchLimit = 32;
constexpr int kLoadLimit = 10000;
constexpr int kDims = 384;
constexpr std::size_t kSearchPerRound = 10;
constexpr std::size_t kLoadPerRound = 5;

bool planted_mismatch = false;
const std::vector<std::string> kSearchBases = {"kb-a1", "kb-a2"};

struct Fixture {
  std::string label;
  std::string dsn;
  bool embeddings = false;
};

struct Query {
  std::string name;
  std::string text;
};

// The rows one call of a side returned: their count and an order-free
// digest of their chunk ids.
struct Rows {
  long long count = 0;
  unsigned long long ids = 0;
  void Add(std::string_view id) {
    unsigned long long hash = 1469598103934665603ull;  // FNV-1a
    for (char c : id) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    ++count;
    ids += hash;
  }
};

// What each side of a case returned (store, raw) and the case's row limit,
// by case name. Rows past the limit are not ordered (ties of rank, or no
// ORDER BY in the ILIKE statement), so which ones a side gets may differ
// from call to call: ids are compared only when neither side reached the
// limit, that is when both returned every matching row.
struct CaseWork {
  Rows store;
  Rows raw;
  long long limit = 0;
};

std::map<std::string, CaseWork>& Work() {
  static std::map<std::string, CaseWork> work;
  return work;
}

// The rows of a raw result, as far as the side takes them: the planted
// mismatch leaves out the last.
int TakenRows(PGresult* result) {
  const int rows = PQntuples(result);
  return planted_mismatch && rows > 0 ? rows - 1 : rows;
}

std::map<std::string, std::vector<double>>& Samples() {
  static std::map<std::string, std::vector<double>> samples;
  return samples;
}

template <typename F>
double TimeUs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

PGconn* Connect(const std::string& dsn) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "connect failed: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  return conn;
}

void Run(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "raw sql failed: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  PQclear(result);
}

// Runs `sql` with text parameters; the number of rows, each row's columns
// touched as the store touches them.
PGresult* Params(PGconn* conn, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "raw query failed: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  return result;
}

Fixture MakeFixture(const std::string& admin_dsn, int chunks) {
  Fixture fixture;
  fixture.label = std::to_string(chunks / 1000) + "k";
  const std::string db = "kr_pg_bench_" + fixture.label + "_" + std::to_string(getpid());
  PGconn* admin = Connect(admin_dsn + " dbname=postgres");
  Run(admin, "CREATE DATABASE " + db + " TEMPLATE template0 ENCODING 'UTF8'");
  PQfinish(admin);
  fixture.dsn = admin_dsn + " dbname=" + db;
  PgKrStore store;
  if (!store.Open(fixture.dsn).ok() || !store.EnsureSchema().ok()) {
    std::fprintf(stderr, "fixture: store schema failed\n");
    std::exit(1);
  }
  store.Close();
  PGconn* conn = Connect(fixture.dsn);
  Run(conn,
      "INSERT INTO knowledge_base(id,tenant_id,name,visibility,status,created_at_ms,"
      "updated_at_ms) VALUES ('kb-a1','tenant-a','a1','private','active',1,1),"
      "('kb-a2','tenant-a','a2','private','active',1,1),"
      "('kb-b1','tenant-b','b1','private','active',1,1),"
      "('kb-b2','tenant-b','b2','private','active',1,1)");
  Run(conn,
      "INSERT INTO document(id,knowledge_base_id,source_id,tenant_id,status,created_at_ms,"
      "updated_at_ms) SELECT 'doc-' || id, id, 's', tenant_id, 'indexed', 1, 1 FROM "
      "knowledge_base");
  // Every 10th chunk carries a CJK sentence, one in 2,000 the rare word; the
  // rest are common words (40 %) and 400 rarer terms.
  Run(conn,
      "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text,token_est) "
      "SELECT 'c' || g, 'doc-' || kb, kb, CASE WHEN g % 4 < 2 THEN 'tenant-a' ELSE 'tenant-b' END, "
      "g, left(CASE WHEN g % 10 = 0 THEN '数据库配置说明与数据迁移步骤 ' ELSE '' END || "
      "CASE WHEN g % 2000 = 1 THEN 'zygomorphic ' ELSE '' END || "
      "(SELECT string_agg(CASE WHEN random() < 0.4 THEN (ARRAY['data','system','service',"
      "'record','network','storage','index','query','report','policy','customer','account',"
      "'invoice','server','cluster','backup','release','update'])[1 + floor(random() * 18)::int] "
      "ELSE 'term' || floor(random() * 400)::int END, ' ') FROM generate_series(1, 130) "
      "WHERE g >= 0), 800), 200 FROM (SELECT g, (ARRAY['kb-a1','kb-a2','kb-b1','kb-b2'])[1 + g % "
      "4] "
      "AS kb FROM generate_series(0, " +
          std::to_string(chunks - 1) + ") AS g) AS s");
  if (chunks >= 100000) {
    fixture.embeddings = true;
    Run(conn,
        "INSERT INTO embedding(chunk_id,knowledge_object_id,model_id,dim,vector,created_at_ms) "
        "SELECT 'c' || g, '', 'bench', " +
            std::to_string(kDims) +
            ", ('[' || (SELECT "
            "string_agg(round((random() * 2 - 1)::numeric, 6)::text, ',') FROM "
            "generate_series(1, " +
            std::to_string(kDims) +
            ") WHERE g >= 0) || ']')::vector, 1 FROM generate_series(0, 19999) AS g");
  }
  Run(conn, "ANALYZE");
  PQfinish(conn);
  return fixture;
}

// The store reads only indexed documents' chunks.
constexpr const char kIndexedDocuments[] = "SELECT id FROM document WHERE status='indexed'";

// The store's two search statements, run through libpq (the store also sets
// each statement's time limit first: part of what it costs over raw); with
// `in_transaction` inside "BEGIN READ ONLY" … "ROLLBACK" as the store runs
// them (a reference: the cost of the transaction itself).
size_t RawSearchStatements(PGconn* conn, const std::vector<std::string>& phrases, Rows* rows);

size_t RawSearch(PGconn* conn, const std::vector<std::string>& phrases, bool in_transaction,
                 Rows* rows = nullptr) {
  if (in_transaction) Run(conn, "BEGIN READ ONLY");
  const size_t hits = RawSearchStatements(conn, phrases, rows);
  if (in_transaction) Run(conn, "ROLLBACK");
  return hits;
}

// The hits of the ranked statement, or of the ILIKE one when it finds
// none; their ids go into `rows` when given.
size_t RawSearchStatements(PGconn* conn, const std::vector<std::string>& phrases, Rows* rows) {
  const size_t n = kSearchBases.size();
  const size_t p = phrases.size();
  std::string tsquery;
  for (size_t i = 0; i < p; ++i) {
    if (i > 0) tsquery += " || ";
    tsquery += "plainto_tsquery('simple', $" + std::to_string(n + 2 + i) + ")";
  }
  std::string list;
  for (size_t i = 0; i < n; ++i) list += (i > 0 ? ",$" : "$") + std::to_string(2 + i);
  const std::string ranked =
      "SELECT id,document_id,knowledge_base_id,tenant_id,text,ts_rank(fts_vector, q) "
      "FROM chunk, (SELECT " +
      tsquery +
      " AS q) AS search WHERE tenant_id=$1 AND "
      "knowledge_base_id IN (" +
      list + ") AND document_id IN (" + kIndexedDocuments +
      ") AND fts_vector @@ q ORDER BY 6 DESC LIMIT $" + std::to_string(n + p + 2);
  std::vector<std::string> params = {"tenant-a"};
  params.insert(params.end(), kSearchBases.begin(), kSearchBases.end());
  params.insert(params.end(), phrases.begin(), phrases.end());
  params.push_back(std::to_string(kSearchLimit));
  PGresult* result = Params(conn, ranked, params);
  size_t hits = static_cast<size_t>(TakenRows(result));
  for (int r = 0; r < TakenRows(result); ++r) {
    benchmark::DoNotOptimize(PQgetvalue(result, r, 4));
    if (rows != nullptr) rows->Add(PQgetvalue(result, r, 0));
  }
  PQclear(result);
  if (hits > 0) return hits;
  std::string like;
  for (size_t i = 0; i < p; ++i) {
    if (i > 0) like += " OR ";
    like += "text ILIKE $" + std::to_string(n + 2 + i) + " ESCAPE '\\'";
  }
  const std::string fallback =
      "SELECT id,document_id,knowledge_base_id,tenant_id,text FROM chunk WHERE tenant_id=$1 AND "
      "knowledge_base_id IN (" +
      list + ") AND document_id IN (" + kIndexedDocuments + ") AND (" + like + ") LIMIT $" +
      std::to_string(n + p + 2);
  params.resize(1 + n);
  for (const auto& phrase : phrases) params.push_back(LikeSubstringPattern(phrase));
  params.push_back(std::to_string(kSearchLimit));
  result = Params(conn, fallback, params);
  hits = static_cast<size_t>(TakenRows(result));
  for (int r = 0; r < TakenRows(result); ++r) {
    benchmark::DoNotOptimize(PQgetvalue(result, r, 4));
    if (rows != nullptr) rows->Add(PQgetvalue(result, r, 0));
  }
  PQclear(result);
  return hits;
}

void BenchSearch(benchmark::State& state, Fixture fixture, Query query) {
  PgKrStore store;
  if (!store.Open(fixture.dsn).ok() || !store.EnsureSchema().ok()) {
    state.SkipWithError("store open failed");
    return;
  }
  PGconn* conn = Connect(fixture.dsn);
  const std::string escaped = EscapeFtsQuery(query.text);
  const auto phrases = QuotedPhrases(escaped);
  auto& store_us = Samples()[fixture.label + " search " + query.name + " store"];
  auto& raw_us = Samples()[fixture.label + " search " + query.name + " raw"];
  auto& raw_tx_us = Samples()[fixture.label + " search " + query.name + " raw-tx"];
  // One untimed call of each side, for the same-work check.
  CaseWork& work = Work()[fixture.label + " search " + query.name];
  work = CaseWork{Rows(), Rows(), kSearchLimit};
  Rows& store_rows = work.store;
  Rows& raw_rows = work.raw;
  for (const auto& hit : store.FtsSearch("tenant-a", kSearchBases, escaped, kSearchLimit).value) {
    store_rows.Add(hit.chunk_id);
  }
  RawSearch(conn, phrases, false, &raw_rows);
  bool store_first = true;
  for (auto _ : state) {
    auto run_store = [&] {
      store_us.push_back(TimeUs([&] {
        benchmark::DoNotOptimize(
            store.FtsSearch("tenant-a", kSearchBases, escaped, kSearchLimit).value.size());
      }));
    };
    auto run_raw = [&] {
      raw_us.push_back(TimeUs([&] { benchmark::DoNotOptimize(RawSearch(conn, phrases, false)); }));
      raw_tx_us.push_back(TimeUs([&] { RawSearch(conn, phrases, true); }));
    };
    ondrik::bench::RunPaired(store_first, run_store, run_raw);
  }
  state.counters["hits"] = static_cast<double>(store_rows.count);
  PQfinish(conn);
}

// The raw baseline of LoadEmbeddings: the same SELECT through libpq and a
// plain strtof loop over each vector text.
size_t RawLoad(PGconn* conn, Rows* taken = nullptr) {
  const std::string sql =
      "SELECT e.chunk_id,e.knowledge_object_id,c.knowledge_base_id,c.document_id,c.tenant_id,"
      "c.text,ko.title,e.dim,e.vector::text FROM embedding e JOIN chunk c ON c.id=e.chunk_id "
      "JOIN document d ON d.id=c.document_id AND d.status='indexed' "
      "LEFT JOIN knowledge_object ko ON ko.id=e.knowledge_object_id WHERE c.tenant_id=$1 AND "
      "c.knowledge_base_id IN ($2,$3) LIMIT $4";
  PGresult* result =
      Params(conn, sql, {"tenant-a", kSearchBases[0], kSearchBases[1], std::to_string(kLoadLimit)});
  const int rows = TakenRows(result);
  std::vector<std::vector<float>> vectors(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    if (taken != nullptr) taken->Add(PQgetvalue(result, r, 0));
    const int dim = std::atoi(PQgetvalue(result, r, 7));
    const char* p = PQgetvalue(result, r, 8);
    if (*p == '[') ++p;
    auto& v = vectors[static_cast<size_t>(r)];
    v.reserve(static_cast<size_t>(dim));
    while (*p != '\0' && *p != ']') {
      char* end = nullptr;
      v.push_back(std::strtof(p, &end));
      p = *end == ',' ? end + 1 : end;
    }
    benchmark::DoNotOptimize(PQgetvalue(result, r, 5));
  }
  benchmark::DoNotOptimize(vectors.data());
  PQclear(result);
  return static_cast<size_t>(rows);
}

void BenchLoad(benchmark::State& state, Fixture fixture) {
  PgKrStore store;
  if (!store.Open(fixture.dsn).ok() || !store.EnsureSchema().ok()) {
    state.SkipWithError("store open failed");
    return;
  }
  PGconn* conn = Connect(fixture.dsn);
  auto& store_us = Samples()[fixture.label + " load store"];
  auto& raw_us = Samples()[fixture.label + " load raw"];
  // One untimed call of each side, for the same-work check.
  // The searched tenant holds exactly kLoadLimit embeddings: both sides get
  // all of them.
  CaseWork& work = Work()[fixture.label + " load"];
  work = CaseWork{Rows(), Rows(), kLoadLimit + 1};
  Rows& store_rows = work.store;
  Rows& raw_rows = work.raw;
  for (const auto& row : store.LoadEmbeddings("tenant-a", kSearchBases, kLoadLimit).value) {
    store_rows.Add(row.chunk_id);
  }
  RawLoad(conn, &raw_rows);
  bool store_first = true;
  for (auto _ : state) {
    auto run_store = [&] {
      store_us.push_back(TimeUs([&] {
        benchmark::DoNotOptimize(
            store.LoadEmbeddings("tenant-a", kSearchBases, kLoadLimit).value.size());
      }));
    };
    auto run_raw = [&] {
      raw_us.push_back(TimeUs([&] { benchmark::DoNotOptimize(RawLoad(conn)); }));
    };
    ondrik::bench::RunPaired(store_first, run_store, run_raw);
  }
  state.counters["rows"] = static_cast<double>(store_rows.count);
  PQfinish(conn);
}

const std::vector<Query>& Queries() {
  static const std::vector<Query> queries = {
      {"rare", "zygomorphic"}, {"common", "data system"}, {"cjk-bigram", "配置"}};
  return queries;
}

// Per-round ratios of the `p` percentile of paired samples cut into rounds
// of `per_round` pairs: store over raw.
ondrik::bench::Spread RoundPercentileRatios(const std::vector<double>& store,
                                            const std::vector<double>& raw, std::size_t per_round,
                                            double p) {
  std::vector<double> ratios;
  const std::size_t pairs = std::min(store.size(), raw.size());
  for (std::size_t start = 0; start + per_round <= pairs; start += per_round) {
    const auto begin = static_cast<std::ptrdiff_t>(start);
    const auto end = static_cast<std::ptrdiff_t>(start + per_round);
    const double a = Percentile({store.begin() + begin, store.begin() + end}, p);
    const double b = Percentile({raw.begin() + begin, raw.begin() + end}, p);
    if (b > 0) ratios.push_back(a / b);
  }
  return ondrik::bench::SpreadOf(ratios);
}

void CheckWork() {
  ondrik::bench::Figures& figures = ondrik::bench::ProgramFigures();
  for (const auto& [name, work] : Work()) {
    figures.CheckSame(name + ": rows, store and raw", work.store.count, work.raw.count);
    if (std::max(work.store.count, work.raw.count) >= work.limit) continue;
    figures.CheckSame(name + ": row ids, store and raw",
                      static_cast<long long>(work.store.ids % 1000000007ull),
                      static_cast<long long>(work.raw.ids % 1000000007ull));
  }
}

void PrintRatios(const std::vector<Fixture>& fixtures) {
  auto& s = Samples();
  std::printf("\n%-8s %-28s %12s %12s   (whole-run percentiles, us)\n", "fixture", "measure",
              "store", "raw");
  auto line = [](const std::string& label, const std::string& measure,
                 const std::vector<double>& store, const std::vector<double>& raw, double p,
                 std::size_t per_round, double target) {
    std::printf("%-8s %-28s %12.1f %12.1f\n", label.c_str(), measure.c_str(), Percentile(store, p),
                Percentile(raw, p));
    ondrik::bench::ProgramFigures().AtMost(label + " " + measure + " store/raw", target,
                                           RoundPercentileRatios(store, raw, per_round, p));
  };
  for (const auto& f : fixtures) {
    for (const auto& q : Queries()) {
      for (double p : {0.50, 0.95}) {
        char measure[64];
        std::snprintf(measure, sizeof measure, "search %s p%02.0f (us)", q.name.c_str(), p * 100);
        line(f.label, measure, s[f.label + " search " + q.name + " store"],
             s[f.label + " search " + q.name + " raw"], p, kSearchPerRound, 1.2);
        std::printf("%-8s %-28s %12s %12.1f (reference: raw in BEGIN READ ONLY)\n", f.label.c_str(),
                    "", "", Percentile(s[f.label + " search " + q.name + " raw-tx"], p));
      }
    }
    if (f.embeddings) {
      for (double p : {0.50, 0.95}) {
        char measure[64];
        std::snprintf(measure, sizeof measure, "load 10k x 384 p%02.0f (us)", p * 100);
        line(f.label, measure, s[f.label + " load store"], s[f.label + " load raw"], p,
             kLoadPerRound, 1.3);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  std::string dsn;
  if (const char* env = std::getenv("KR_PG_BENCH_DSN")) dsn = env;
  bool small_only = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dsn=", 0) == 0) {
      dsn = arg.substr(6);
    } else if (arg == "--small-only") {
      small_only = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (dsn.empty()) {
    std::fprintf(stderr,
                 "usage: kr_pg_store_bench --dsn=<connection string without dbname> "
                 "[--small-only] (or KR_PG_BENCH_DSN)\n");
    return 2;
  }
  std::vector<Fixture> fixtures;
  for (int chunks : {10000, 100000}) {
    if (small_only && chunks > 10000) continue;
    std::printf("building %dk fixture...\n", chunks / 1000);
    std::fflush(stdout);
    fixtures.push_back(MakeFixture(dsn, chunks));
  }
  for (const auto& f : fixtures) {
    for (const auto& q : Queries()) {
      benchmark::RegisterBenchmark((f.label + "/search/" + q.name).c_str(), BenchSearch, f, q)
          ->Iterations(f.label == "10k" ? 60 : 50)
          ->Unit(benchmark::kMillisecond);
    }
    if (f.embeddings) {
      benchmark::RegisterBenchmark((f.label + "/load-embeddings").c_str(), BenchLoad, f)
          ->Iterations(20)
          ->Unit(benchmark::kMillisecond);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CheckWork();
  PrintRatios(fixtures);

  PGconn* admin = Connect(dsn + " dbname=postgres");
  for (const auto& f : fixtures) {
    Run(admin, "DROP DATABASE IF EXISTS " + f.dsn.substr(f.dsn.rfind('=') + 1) + " WITH (FORCE)");
  }
  PQfinish(admin);
  return ondrik::bench::ProgramFigures().ExitCode();
}
