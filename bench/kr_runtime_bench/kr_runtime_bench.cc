// The permission path every runtime call pays, against raw SQLite.
//
// Fixture: 200 private bases of one tenant with 10 grants each. ListBases
// runs one list query, then the two permission statements (base lookup and
// the principal's grants) per base; GetBase runs the base read and the same
// two statements. The raw side runs the same statements on its own
// connection, each prepared once and reset between calls, as a careful
// hand-written use of SQLite does (the store caches its statements too).
//
// Figures, each the median of per-round ratios over paired rounds (the two
// measurements of a round back to back, the order alternating): the
// one-thread ratio runtime/raw (target >= 0.8) and the total on 8 threads
// against one thread (target >= 4); 2 and 4 threads for information.
// Retrieve (full text only: no embedding client) over a base of 500
// one-chunk documents has the thread figures only. Both sides must see the
// same bases, or the run fails with exit code 3; --plant-mismatch makes the
// raw side drop one base from its list, to show that the check fails.
//
//   kr_runtime_bench [--tmpfs | FOLDER] [--plant-mismatch]
#include <sqlite3.h>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "ondrik/bench/figures.h"
#include "ondrik/platform/ignore_result.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/runtime/runtime_impl.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace kr = vexa::modules::knowledge;
namespace fs = std::filesystem;

namespace {

constexpr int kBases = 200;
constexpr int kGrantsPerBase = 10;
constexpr double kSecondsPerRun = 0.4;
constexpr int kRounds = 7;
constexpr int kThreads = 8;
constexpr double kTargetOneThread = 0.8;
constexpr double kTargetScaling = 4.0;
constexpr int kThreadCounts[] = {1, 2, 4, 8};

bool planted_mismatch = false;

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("kr_runtime_bench");
  return figures;
}

const char* const kListSql =
    "SELECT id,tenant_id,name,description,visibility,embedding_model_id,status,"
    "created_at_ms,updated_at_ms,created_by FROM knowledge_base WHERE tenant_id=? AND "
    "status='active' ORDER BY updated_at_ms DESC";
const char* const kGetSql =
    "SELECT id,tenant_id,name,description,visibility,embedding_model_id,status,"
    "created_at_ms,updated_at_ms,created_by FROM knowledge_base WHERE id=?";
const char* const kLookupSql = "SELECT tenant_id,visibility FROM knowledge_base WHERE id=?";
const char* const kGrantsSql =
    "SELECT permission FROM acl_grant WHERE knowledge_base_id=? AND tenant_id=? AND "
    "((principal_type='user' AND principal_id=?) OR "
    "(principal_type='tenant' AND principal_id=?) OR "
    "(principal_type='role' AND principal_id=?))";

std::string Text(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

void Bind(sqlite3_stmt* stmt, int index, const std::string& value) {
  sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

kr::KnowledgeBase ReadBase(sqlite3_stmt* stmt) {
  kr::KnowledgeBase base;
  base.id = Text(stmt, 0);
  base.tenant_id = Text(stmt, 1);
  base.name = Text(stmt, 2);
  base.description = Text(stmt, 3);
  base.visibility = Text(stmt, 4);
  base.embedding_model_id = Text(stmt, 5);
  base.status = Text(stmt, 6);
  base.created_at_ms = sqlite3_column_int64(stmt, 7);
  base.updated_at_ms = sqlite3_column_int64(stmt, 8);
  base.created_by = Text(stmt, 9);
  return base;
}

// The raw side: the same statements, prepared once and reset per call, and
// the same rule (a grant of "read" or stronger) decided in plain code.
class RawPermissionPath {
 public:
  explicit RawPermissionPath(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 15000);
    sqlite3_prepare_v2(db_, kLookupSql, -1, &lookup_, nullptr);
    sqlite3_prepare_v2(db_, kGrantsSql, -1, &grants_, nullptr);
    sqlite3_prepare_v2(db_, kListSql, -1, &list_, nullptr);
    sqlite3_prepare_v2(db_, kGetSql, -1, &get_, nullptr);
  }
  ~RawPermissionPath() {
    for (sqlite3_stmt* stmt : {lookup_, grants_, list_, get_}) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  RawPermissionPath(const RawPermissionPath&) = delete;
  RawPermissionPath& operator=(const RawPermissionPath&) = delete;

  bool CanRead(const kr::Principal& p, const std::string& kb) {
    sqlite3_reset(lookup_);
    Bind(lookup_, 1, kb);
    bool same_tenant = false;
    if (sqlite3_step(lookup_) == SQLITE_ROW) same_tenant = Text(lookup_, 0) == p.tenant_id;
    sqlite3_reset(lookup_);
    if (!same_tenant) return false;
    sqlite3_reset(grants_);
    Bind(grants_, 1, kb);
    Bind(grants_, 2, p.tenant_id);
    Bind(grants_, 3, p.user_id);
    Bind(grants_, 4, p.tenant_id);
    Bind(grants_, 5, "");
    bool granted = false;
    while (sqlite3_step(grants_) == SQLITE_ROW) {
      const std::string permission = Text(grants_, 0);
      granted = granted || permission == "read" || permission == "write" || permission == "admin";
    }
    sqlite3_reset(grants_);
    return granted;
  }

  std::vector<kr::KnowledgeBase> ListBases(const kr::Principal& p) {
    sqlite3_reset(list_);
    Bind(list_, 1, p.tenant_id);
    std::vector<kr::KnowledgeBase> all;
    while (sqlite3_step(list_) == SQLITE_ROW) all.push_back(ReadBase(list_));
    sqlite3_reset(list_);
    // The planted mismatch drops the first base.
    if (planted_mismatch && !all.empty()) all.erase(all.begin());
    std::vector<kr::KnowledgeBase> readable;
    for (kr::KnowledgeBase& base : all) {
      if (CanRead(p, base.id)) readable.push_back(std::move(base));
    }
    return readable;
  }

  bool GetBase(const std::string& id, const kr::Principal& p) {
    sqlite3_reset(get_);
    Bind(get_, 1, id);
    const bool found = sqlite3_step(get_) == SQLITE_ROW;
    if (found) ReadBase(get_);
    sqlite3_reset(get_);
    return found && CanRead(p, id);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* grants_ = nullptr;
  sqlite3_stmt* list_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

// Calls per second of `call` run by `threads` threads for kSecondsPerRun.
double Rate(int threads, const std::function<void(int thread)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call(t);
        ++mine;
      }
      calls.fetch_add(mine);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSecondsPerRun));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(calls.load()) / seconds;
}

// The figures of one call: runtime against raw on one thread (when there is
// a raw call), and the runtime on each thread count against one thread.
void Measure(const char* name, const std::function<void(int)>& runtime_call,
             const std::function<void(int)>& raw_call) {
  const std::string label = name;
  if (raw_call) {
    Report().AtLeast(
        label + " one thread runtime/raw", kTargetOneThread,
        ondrik::bench::PairedRatio(
            kRounds, [&] { return Rate(1, runtime_call); }, [&] { return Rate(1, raw_call); }));
  }
  for (int threads : kThreadCounts) {
    if (threads == 1) continue;
    const ondrik::bench::Spread scaling = ondrik::bench::PairedRatio(
        kRounds, [&] { return Rate(threads, runtime_call); },
        [&] { return Rate(1, runtime_call); });
    const std::string figure =
        label + " runtime on " + std::to_string(threads) + " threads / one thread";
    if (threads == kThreads) {
      Report().AtLeast(figure, kTargetScaling, scaling);
    } else {
      Report().Info(figure, scaling, "x");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  spdlog::set_level(spdlog::level::warn);  // no line per call
  fs::path folder = fs::temp_directory_path();
  if (argc > 1)
    folder = std::string(argv[1]) == "--tmpfs" ? fs::path("/dev/shm") : fs::path(argv[1]);
  folder /= "kr_runtime_bench_" + std::to_string(std::random_device()());
  fs::create_directories(folder);

  kr::KnowledgeRuntimeConfig config;
  config.data_dir = folder.string();
  config.audit_enabled = false;
  kr::KnowledgeRuntimeImpl runtime(config, kr::KnowledgeRuntimeDependencies());
  if (!runtime.EnsureSchema().ok()) {
    std::fprintf(stderr, "schema set-up failed\n");
    return 1;
  }
  kr::Principal owner;
  owner.tenant_id = "t1";
  owner.user_id = "owner";
  kr::SqliteKrStore seed;
  const std::string db_path = (folder / "edge.sqlite").string();
  if (!seed.Open(db_path).ok()) std::abort();
  std::vector<std::string> ids;
  for (int b = 0; b < kBases; ++b) {
    kr::CreateBaseRequest request;
    request.principal = owner;
    request.name = "base " + std::to_string(b);
    const auto made = runtime.CreateBase(request);  // its creator grant is the first of ten
    ids.push_back(made.value.id);
    for (int g = 1; g < kGrantsPerBase; ++g) {
      const auto granted =
          seed.InsertAcl(kr::NewId("acl"), "t1", made.value.id, "user", "user" + std::to_string(g),
                         g % 2 == 0 ? "read" : "write");
      if (!granted.ok()) std::abort();
    }
  }
  kr::ListBasesRequest list_request;
  list_request.principal = owner;
  std::printf("fixture: %d bases with %d grants each; the owner lists %zu\n", kBases,
              kGrantsPerBase, runtime.ListBases(list_request).value.size());

  std::vector<std::unique_ptr<RawPermissionPath>> raw;
  for (int t = 0; t < kThreads; ++t) raw.push_back(std::make_unique<RawPermissionPath>(db_path));

  Report().CheckSame("ListBases: bases listed",
                     static_cast<long long>(runtime.ListBases(list_request).value.size()),
                     static_cast<long long>(raw[0]->ListBases(owner).size()));
  long long runtime_found = 0;
  long long raw_found = 0;
  for (const std::string& id : ids) {
    runtime_found += runtime.GetBase(id, owner).ok() ? 1 : 0;
    raw_found += raw[0]->GetBase(id, owner) ? 1 : 0;
  }
  Report().CheckSame("GetBase: bases read", runtime_found, raw_found);
  auto runtime_list = [&](int) {
    ondrik::IgnoreResult(runtime.ListBases(list_request),
                         "the timed call's outcome is not part of the figure");
  };
  auto raw_list = [&](int t) { raw[static_cast<size_t>(t)]->ListBases(owner); };
  Measure("ListBases", runtime_list, raw_list);

  std::atomic<uint64_t> next{0};
  auto runtime_get = [&](int) {
    ondrik::IgnoreResult(runtime.GetBase(ids[next++ % ids.size()], owner),
                         "the timed call's outcome is not part of the figure");
  };
  auto raw_get = [&](int t) {
    raw[static_cast<size_t>(t)]->GetBase(ids[next++ % ids.size()], owner);
  };
  Measure("GetBase", runtime_get, raw_get);

  kr::CreateBaseRequest corpus;
  corpus.principal = owner;
  corpus.name = "corpus";
  const std::string corpus_id = runtime.CreateBase(corpus).value.id;
  std::mt19937 random(5);
  const char* const words[] = {"pump", "valve", "pressure", "filter", "sensor", "flow",
                               "crew", "north", "level",    "report", "spare",  "station"};
  for (int d = 0; d < 500; ++d) {
    kr::IngestFileRequest ingest;
    ingest.principal = owner;
    ingest.knowledge_base_id = corpus_id;
    ingest.path = "doc" + std::to_string(d) + ".txt";
    for (int w = 0; w < 40; ++w) ingest.content_override += std::string(words[random() % 12]) + " ";
    if (!runtime.IngestFile(ingest).ok()) std::abort();
  }
  kr::RetrieveRequest retrieve;
  retrieve.principal = owner;
  retrieve.query = "pump pressure report";
  retrieve.knowledge_base_ids = {corpus_id};
  auto runtime_retrieve = [&](int) {
    ondrik::IgnoreResult(runtime.Retrieve(retrieve),
                         "the timed call's outcome is not part of the figure");
  };
  Report().Check("Retrieve: finds hits", !runtime.Retrieve(retrieve).value.evidence.empty());
  Measure("Retrieve", runtime_retrieve, {});

  raw.clear();
  seed.Close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return Report().ExitCode();
}
