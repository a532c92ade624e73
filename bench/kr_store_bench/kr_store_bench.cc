// Overhead of the SQLite knowledge store over raw SQLite running the same
// statements, in the same run.
//
// Fixtures of 10,000 and 100,000 chunks (800 characters each, 2 tenants, 4
// bases, 20 chunks to an indexed document) are created by the store's
// EnsureSchema and filled by raw SQL. Then:
//   insert  2,000 more chunks through InsertChunk + InsertFts, against the
//           same two INSERTs autocommitted, as the store commits them
//           (target: at least 0.8x raw throughput); raw in one transaction
//           is printed as a reference;
//   search  FtsSearch at limit 32 against the same MATCH (then LIKE when MATCH
//           finds nothing) statements over indexed documents, p50 and p95,
//           for a rare term, common terms, a CJK bigram and a term under
//           three characters (target: at most 1.3x raw).
// The raw side is what a careful hand-written use of SQLite does for the same
// job: each statement prepared once and reset between calls (the store keeps
// its statements cached too), WAL, the same indexes. Calls of the two sides
// alternate; figures are medians of per-round ratios (rounds of 100 inserts,
// of 6 searches). Both sides must do the same work: the same rows written,
// the same hits found (count and chunk ids), or the run fails with exit
// code 3. --plant-mismatch makes the raw side skip one full-text row and
// search one base only, to show that the checks fail.
//
//   kr_store_bench [--dir=<folder>] [--tmpfs] [--small-only] [--plant-mismatch]
//                  [benchmark flags]
// --tmpfs puts the files in /dev/shm, so that fsync does not hide per-call
// overhead. The files are removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ondrik/bench/figures.h"
#include "ondrik/bench/samples.h"
#include "vexa/modules/knowledge/core/text/fts_query.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace {

namespace fs = std::filesystem;
using vexa::modules::knowledge::EscapeFtsQuery;
using vexa::modules::knowledge::SqliteKrStore;

constexpr int kChunkChars = 800;
constexpr int kInsertCount = 2000;
constexpr int kSearchLimit = 32;
constexpr int kSearchIterations = 60;
constexpr std::size_t kInsertsPerRound = 100;
constexpr std::size_t kSearchesPerRound = 6;
constexpr int kChunksPerDocument = 20;

bool planted_mismatch = false;

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("kr_store_bench");
  return figures;
}
const char* const kTenants[] = {"tenant-a", "tenant-b"};
const char* const kBases[] = {"kb-a1", "kb-a2", "kb-b1", "kb-b2"};  // two per tenant

// ---- Fixture text ----

const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> v = {"data",    "system", "service", "record", "network",  "storage",
                                  "index",   "query",  "report",  "policy", "customer", "account",
                                  "invoice", "server", "cluster", "backup", "release",  "update"};
    for (int i = 0; i < 400; ++i) v.push_back("term" + std::to_string(i));
    return v;
  }();
  return words;
}

// About 800 characters of words; every 10th chunk carries a CJK sentence,
// every 7th the short term "AI", one in 2,000 the rare word.
std::string ChunkText(int n, std::mt19937& random) {
  std::string text;
  if (n % 10 == 0) text += "数据库配置说明与数据迁移步骤 ";
  if (n % 7 == 0) text += "AI ";
  if (n % 2000 == 1) text += "zygomorphic ";
  const auto& words = Vocabulary();
  std::geometric_distribution<int> pick(0.08);
  while (static_cast<int>(text.size()) < kChunkChars) {
    text += words[std::min(static_cast<size_t>(pick(random)), words.size() - 1)];
    text += ' ';
  }
  text.resize(kChunkChars);
  return text;
}

// ---- Raw SQLite ----

class Raw {
 public:
  explicit Raw(const fs::path& path) {
    sqlite3_open(path.string().c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL;PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 15000);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "raw sql failed: %s\n", error != nullptr ? error : "?");
      sqlite3_free(error);
      std::exit(1);
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    return stmt;
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void BindText(sqlite3_stmt* stmt, int index, const std::string& value) {
  sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

constexpr const char* kChunkInsert =
    "INSERT INTO chunk(id,document_id,knowledge_base_id,tenant_id,ordinal,text,token_est,"
    "metadata_json) VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kFtsInsert =
    "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id) "
    "VALUES(?,?,?,?,?)";

struct ChunkInput {
  std::string id, document_id, kb, tenant, text;
  int ordinal = 0;
};

ChunkInput MakeChunk(const std::string& prefix, int n, std::mt19937& random) {
  ChunkInput c;
  const int base = n % 4;
  c.kb = kBases[base];
  c.tenant = kTenants[base / 2];
  c.document_id = prefix + "doc" + std::to_string(n / kChunksPerDocument);
  c.id = prefix + "chk" + std::to_string(n);
  c.ordinal = n % kChunksPerDocument;
  c.text = ChunkText(n, random);
  return c;
}

void RawInsert(sqlite3_stmt* chunk, sqlite3_stmt* fts, const ChunkInput& c) {
  sqlite3_reset(chunk);
  BindText(chunk, 1, c.id);
  BindText(chunk, 2, c.document_id);
  BindText(chunk, 3, c.kb);
  BindText(chunk, 4, c.tenant);
  sqlite3_bind_int(chunk, 5, c.ordinal);
  BindText(chunk, 6, c.text);
  sqlite3_bind_int(chunk, 7, 200);
  BindText(chunk, 8, "{}");
  if (sqlite3_step(chunk) != SQLITE_DONE) std::exit(1);
  if (fts == nullptr) return;
  sqlite3_reset(fts);
  BindText(fts, 1, c.text);
  BindText(fts, 2, c.id);
  BindText(fts, 3, c.document_id);
  BindText(fts, 4, c.kb);
  BindText(fts, 5, c.tenant);
  if (sqlite3_step(fts) != SQLITE_DONE) std::exit(1);
}

// The document row of the chunks that MakeChunk numbers from `n`: indexed,
// so that the store's searches see its chunks.
void RawInsertDocument(sqlite3_stmt* document, const ChunkInput& c) {
  sqlite3_reset(document);
  BindText(document, 1, c.document_id);
  BindText(document, 2, c.kb);
  BindText(document, 3, "source-1");
  BindText(document, 4, c.tenant);
  if (sqlite3_step(document) != SQLITE_DONE) std::exit(1);
}

constexpr const char* kDocumentInsert =
    "INSERT INTO document(id,knowledge_base_id,source_id,tenant_id,status,created_at_ms,"
    "updated_at_ms) VALUES(?,?,?,?,'indexed',0,0)";

// A database made by the store's EnsureSchema, filled by raw SQL.
fs::path MakeFixture(const fs::path& dir, const std::string& name, int chunks) {
  const fs::path path = dir / name;
  fs::remove(path);
  {
    SqliteKrStore store;
    if (!store.Open(path.string()).ok() || !store.EnsureSchema().ok() || !store.FtsAvailable()) {
      std::fprintf(stderr, "fixture: store schema failed\n");
      std::exit(1);
    }
  }
  Raw raw(path);
  std::mt19937 random(42);
  raw.Exec("BEGIN");
  sqlite3_stmt* chunk = raw.Prepare(kChunkInsert);
  sqlite3_stmt* fts = raw.Prepare(kFtsInsert);
  sqlite3_stmt* document = raw.Prepare(kDocumentInsert);
  for (int n = 0; n < chunks; ++n) {
    const ChunkInput c = MakeChunk("", n, random);
    if (n % kChunksPerDocument == 0) RawInsertDocument(document, c);
    RawInsert(chunk, fts, c);
  }
  sqlite3_finalize(chunk);
  sqlite3_finalize(fts);
  sqlite3_finalize(document);
  raw.Exec("COMMIT");
  raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

long long CountRows(Raw& raw, const char* table) {
  sqlite3_stmt* stmt = raw.Prepare(std::string("SELECT count(*) FROM ") + table);
  long long count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return count;
}

// ---- Measurements ----

struct Samples {
  std::vector<double> us;  // one per call
};

// Calls per second over the summed call times.
double Rate(const std::vector<double>& us, int calls) {
  double total = 0;
  for (double v : us) total += v;
  return total > 0 ? calls / (total / 1e6) : 0;
}
std::map<std::string, Samples>& Results() {
  static std::map<std::string, Samples> results;
  return results;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

template <typename F>
double TimeUs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Fixture {
  std::string label;
  fs::path path;
};

// The two autocommitted INSERTs of one chunk on a raw connection, against
// InsertChunk + InsertFts of the store. Each side writes to its own copy of
// the fixture (one writer does not flush the other's page cache), and calls
// alternate, so that growth and checkpoints weigh on both sides alike.
void BenchInsert(benchmark::State& state, Fixture fixture) {
  const fs::path store_copy = fixture.path.string() + ".store-insert";
  const fs::path raw_copy = fixture.path.string() + ".raw-insert";
  fs::copy_file(fixture.path, store_copy, fs::copy_options::overwrite_existing);
  fs::copy_file(fixture.path, raw_copy, fs::copy_options::overwrite_existing);
  SqliteKrStore store;
  if (!store.Open(store_copy.string()).ok()) std::abort();
  if (!store.EnsureSchema().ok()) std::abort();
  Raw raw(raw_copy);
  sqlite3_stmt* chunk = raw.Prepare(kChunkInsert);
  sqlite3_stmt* fts = raw.Prepare(kFtsInsert);
  std::mt19937 random(7);
  auto& store_samples = Results()[fixture.label + " insert store"];
  auto& raw_samples = Results()[fixture.label + " insert raw"];
  int n = 0;
  bool store_first = true;
  for (auto _ : state) {
    const ChunkInput s = MakeChunk("store-", n, random);
    const ChunkInput r = MakeChunk("raw-", n, random);
    ++n;
    auto run_store = [&] {
      store_samples.us.push_back(TimeUs([&] {
        auto a =
            store.InsertChunk(s.id, s.document_id, s.kb, s.tenant, s.ordinal, s.text, 200, "{}");
        auto b = store.InsertFts(s.text, s.id, s.document_id, s.kb, s.tenant);
        if (!a.ok() || !b.ok()) state.SkipWithError("store insert failed");
      }));
    };
    auto run_raw = [&] {
      // The planted mismatch leaves out the first chunk's full-text row.
      const bool skip_fts = planted_mismatch && n == 1;
      raw_samples.us.push_back(TimeUs([&] { RawInsert(chunk, skip_fts ? nullptr : fts, r); }));
    };
    ondrik::bench::RunPaired(store_first, run_store, run_raw);
  }
  sqlite3_finalize(chunk);
  sqlite3_finalize(fts);
  store.Close();
  Raw store_rows(store_copy);
  Report().CheckSame(fixture.label + " insert: chunk rows written", CountRows(store_rows, "chunk"),
                     CountRows(raw, "chunk"));
  Report().CheckSame(fixture.label + " insert: full-text rows written",
                     CountRows(store_rows, "chunk_fts"), CountRows(raw, "chunk_fts"));
}

// Reference only: the same INSERTs, all in one transaction.
void BenchRawInsertOneTransaction(benchmark::State& state, Fixture fixture) {
  const fs::path copy = fixture.path.string() + ".raw-tx-insert";
  fs::copy_file(fixture.path, copy, fs::copy_options::overwrite_existing);
  Raw raw(copy);
  sqlite3_stmt* chunk = raw.Prepare(kChunkInsert);
  sqlite3_stmt* fts = raw.Prepare(kFtsInsert);
  std::mt19937 random(7);
  auto& samples = Results()[fixture.label + " insert raw-tx"];
  int n = 0;
  raw.Exec("BEGIN");
  for (auto _ : state) {
    const ChunkInput c = MakeChunk("rawtx-", n++, random);
    samples.us.push_back(TimeUs([&] { RawInsert(chunk, fts, c); }));
  }
  samples.us.push_back(TimeUs([&] { raw.Exec("COMMIT"); }));
  sqlite3_finalize(chunk);
  sqlite3_finalize(fts);
}

// "%phrase%" with LIKE's wildcards escaped, as the store binds it.
std::string LikePattern(const std::string& phrase) {
  std::string pattern = "%";
  for (char c : phrase) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

struct Query {
  std::string name;
  std::string text;  // the user's words; escaped as retrieval does
};

const std::vector<Query>& Queries() {
  static const std::vector<Query> queries = {
      {"rare", "zygomorphic"},
      {"common", "data system service"},
      {"cjk-bigram", "数据"},
      {"short", "AI"},
  };
  return queries;
}

const std::vector<std::string>& SearchBases() {
  static const std::vector<std::string> bases = {"kb-a1", "kb-a2"};
  return bases;
}

// The hits of one search: their count and an order-free digest of their
// chunk ids, so that two sides that found the same chunks agree.
struct HitSet {
  long long count = 0;
  unsigned long long digest = 0;
  void Add(const unsigned char* chunk_id) {
    const std::string id = chunk_id != nullptr ? reinterpret_cast<const char*>(chunk_id) : "";
    digest += std::hash<std::string>{}(id)*0x9E3779B97F4A7C15ull;
    ++count;
  }
};

// The statements the store runs for one search: MATCH, then LIKE over the
// quoted phrases when MATCH found nothing, both over indexed documents only.
// Each is prepared once and reset between calls.
class RawSearcher {
 public:
  RawSearcher(Raw& raw, const std::vector<std::string>& phrases, const std::string& like)
      : phrases_(phrases) {
    match_ = raw.Prepare(
        "SELECT chunk_id,document_id,knowledge_base_id,tenant_id,text,bm25(chunk_fts) AS rank "
        "FROM chunk_fts WHERE chunk_fts MATCH ? AND tenant_id=? AND knowledge_base_id IN (?,?) "
        "AND document_id IN (SELECT id FROM document WHERE status='indexed') "
        "ORDER BY rank LIMIT ?");
    if (!phrases.empty()) {
      like_ = raw.Prepare(
          "SELECT id,document_id,knowledge_base_id,tenant_id,text FROM chunk WHERE tenant_id=? "
          "AND knowledge_base_id IN (?,?) AND document_id IN (SELECT id FROM document WHERE "
          "status='indexed') AND (" +
          like + ") LIMIT ?");
    }
  }
  ~RawSearcher() {
    sqlite3_finalize(match_);
    sqlite3_finalize(like_);
  }
  RawSearcher(const RawSearcher&) = delete;
  RawSearcher& operator=(const RawSearcher&) = delete;

  HitSet Search(const std::string& escaped) {
    // The planted mismatch searches the first base twice instead of both.
    const std::string& second = planted_mismatch ? SearchBases()[0] : SearchBases()[1];
    HitSet hits;
    sqlite3_reset(match_);
    BindText(match_, 1, escaped);
    BindText(match_, 2, "tenant-a");
    BindText(match_, 3, SearchBases()[0]);
    BindText(match_, 4, second);
    sqlite3_bind_int(match_, 5, kSearchLimit);
    while (sqlite3_step(match_) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(match_, 4));
      hits.Add(sqlite3_column_text(match_, 0));
    }
    if (hits.count > 0 || like_ == nullptr) return hits;
    sqlite3_reset(like_);
    BindText(like_, 1, "tenant-a");
    BindText(like_, 2, SearchBases()[0]);
    BindText(like_, 3, second);
    int index = 4;
    for (const auto& p : phrases_) BindText(like_, index++, LikePattern(p));
    sqlite3_bind_int(like_, index, kSearchLimit);
    while (sqlite3_step(like_) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(like_, 4));
      hits.Add(sqlite3_column_text(like_, 0));
    }
    return hits;
  }

 private:
  const std::vector<std::string>& phrases_;
  sqlite3_stmt* match_ = nullptr;
  sqlite3_stmt* like_ = nullptr;
};

// FtsSearch and the raw statements, alternating which goes first.
void BenchSearch(benchmark::State& state, Fixture fixture, Query query) {
  SqliteKrStore store;
  if (!store.Open(fixture.path.string()).ok()) std::abort();
  if (!store.EnsureSchema().ok()) std::abort();
  Raw raw(fixture.path);
  const std::string escaped = EscapeFtsQuery(query.text);
  std::vector<std::string> phrases;
  {
    std::string current;
    bool inside = false;
    for (char c : escaped) {
      if (c == '"') {
        if (inside && !current.empty()) phrases.push_back(current);
        current.clear();
        inside = !inside;
      } else if (inside) {
        current += c;
      }
    }
  }
  std::string like;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) like += " OR ";
    like += "text LIKE ? ESCAPE '\\'";
  }
  auto& store_samples = Results()[fixture.label + " search " + query.name + " store"];
  auto& raw_samples = Results()[fixture.label + " search " + query.name + " raw"];
  RawSearcher searcher(raw, phrases, like);
  HitSet store_hits;
  HitSet raw_hits;
  bool store_first = true;
  bool same = true;
  for (auto _ : state) {
    auto run_store = [&] {
      store_samples.us.push_back(TimeUs([&] {
        store_hits = HitSet{};
        auto found = store.FtsSearch("tenant-a", SearchBases(), escaped, kSearchLimit);
        for (const auto& hit : found.value) {
          store_hits.Add(reinterpret_cast<const unsigned char*>(hit.chunk_id.c_str()));
        }
      }));
    };
    auto run_raw = [&] {
      raw_samples.us.push_back(TimeUs([&] { raw_hits = searcher.Search(escaped); }));
    };
    ondrik::bench::RunPaired(store_first, run_store, run_raw);
    if (same && (store_hits.count != raw_hits.count || store_hits.digest != raw_hits.digest)) {
      same = false;
      Report().CheckSame(fixture.label + " search " + query.name + ": hits found", store_hits.count,
                         raw_hits.count);
      Report().Check(fixture.label + " search " + query.name + ": same chunk ids",
                     store_hits.digest == raw_hits.digest);
    }
  }
  Report().Check(fixture.label + " search " + query.name + ": finds something",
                 store_hits.count > 0);
  state.counters["hits"] = static_cast<double>(store_hits.count);
}

void RegisterFor(const Fixture& fixture, int search_iterations) {
  benchmark::RegisterBenchmark((fixture.label + "/insert/store-and-raw").c_str(), BenchInsert,
                               fixture)
      ->Iterations(kInsertCount)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((fixture.label + "/insert/raw-one-transaction").c_str(),
                               BenchRawInsertOneTransaction, fixture)
      ->Iterations(kInsertCount)
      ->Unit(benchmark::kMicrosecond);
  for (const auto& query : Queries()) {
    benchmark::RegisterBenchmark((fixture.label + "/search/" + query.name).c_str(), BenchSearch,
                                 fixture, query)
        ->Iterations(search_iterations)
        ->Unit(benchmark::kMillisecond);
  }
}

// One figure per measure: the insert rate ratio (store over raw) and the
// search time ratios (store over raw) at p50 and p95, each the median of
// per-round ratios of alternating calls.
void PrintFigures(const std::vector<Fixture>& fixtures) {
  auto& r = Results();
  for (const auto& f : fixtures) {
    const auto& store = r[f.label + " insert store"].us;
    const auto& raw = r[f.label + " insert raw"].us;
    const auto& raw_tx = r[f.label + " insert raw-tx"].us;
    // Rates: the raw time over ours is ours' rate over raw's.
    Report().AtLeast(f.label + " insert rate store/raw", 0.8,
                     ondrik::bench::RoundRatios(raw, store, kInsertsPerRound));
    Report().Info(f.label + " insert raw in one transaction",
                  ondrik::bench::Single(Rate(raw_tx, kInsertCount)), " chunks/s");
    for (const auto& q : Queries()) {
      const auto& s = r[f.label + " search " + q.name + " store"].us;
      const auto& w = r[f.label + " search " + q.name + " raw"].us;
      // p50 from the per-round ratios; p95 over all calls of each side.
      Report().AtMost(f.label + " search " + q.name + " p50 store/raw", 1.3,
                      ondrik::bench::RoundRatios(s, w, kSearchesPerRound));
      const double w95 = Percentile(w, 0.95);
      Report().AtMost(f.label + " search " + q.name + " p95 store/raw", 1.3,
                      ondrik::bench::Single(w95 > 0 ? Percentile(s, 0.95) / w95 : 0));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  fs::path dir = fs::temp_directory_path();
  bool small_only = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) {
      dir = arg.substr(6);
    } else if (arg == "--tmpfs") {
      dir = "/dev/shm";
    } else if (arg == "--small-only") {
      small_only = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  dir /= "kr_store_bench_" + std::to_string(std::random_device{}());
  fs::create_directories(dir);
  std::printf("fixtures in %s\n", dir.string().c_str());

  std::vector<Fixture> fixtures;
  for (int chunks : {10000, 100000}) {
    if (small_only && chunks > 10000) continue;
    const std::string label = std::to_string(chunks / 1000) + "k";
    std::printf("building %s fixture...\n", label.c_str());
    std::fflush(stdout);
    fixtures.push_back({label, MakeFixture(dir, label + ".sqlite", chunks)});
  }
  for (const auto& f : fixtures) {
    RegisterFor(f, f.label == "10k" ? kSearchIterations : kSearchIterations / 4);
  }

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintFigures(fixtures);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return Report().ExitCode();
}
