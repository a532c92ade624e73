// Throughput of the ingest queue against raw SQLite in the same run, both on
// the driver's defaults (rollback journal, no busy timeout, autocommit):
//   claim   ClaimNext, against one autocommitted
//           UPDATE ... WHERE id=(SELECT ... ORDER BY created_at_ms LIMIT 1)
//           RETURNING of the thirteen columns (target: at least 0.8x);
//   cycle   ClaimNext, MarkRunning, MarkSucceeded, against that UPDATE and
//           the two raw mark statements (target: at least 0.8x);
//   enqueue Enqueue against the raw INSERT (no target).
// The raw statements are prepared once per connection and reset between
// calls, as a careful hand-written use of SQLite does. Each side works on a
// fresh file holding enough queued jobs; the two sides take turns in paired
// rounds (the order alternating), and each figure is the median of the
// per-round ratios. Both sides must have moved the same jobs to the same
// phases, or the run fails with exit code 3; --plant-mismatch makes the raw
// side skip one operation, to show that the check fails. Then, without
// target, over the ingest-queue server and an in-process runtime (hash-stub
// embeddings): enqueues per second over HTTP, jobs per second with 1, 2 and
// 4 workers, and the CPU time two idle workers take. Logging is at warn.
//
//   kr_queue_bench [--dir=<folder>] [--tmpfs] [--jobs=N] [--server-jobs=N] [--plant-mismatch]
// --tmpfs puts the files in /dev/shm, so that the disk's syncs do not decide
// the figures (on disk they are information). The files are removed at the
// end.
#include <sqlite3.h>
#include <cstdlib>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "ondrik/platform/http_sockets.h"

#include "kr_http_test_util.h"
#include "ondrik/bench/figures.h"
#include "ondrik/platform/ignore_result.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"
#include "vexa/modules/knowledge/store/kr_fabric_server.h"

namespace {

namespace fs = std::filesystem;
using vexa::modules::knowledge::FabricIngestQueue;
using vexa::modules::knowledge::NewId;
using vexa::modules::knowledge::NowMs;

fs::path g_dir;
int g_jobs = 2000;
int g_file = 0;
constexpr int kRounds = 10;
bool planted_mismatch = false;

ondrik::bench::Figures& Report() {
  static ondrik::bench::Figures figures("kr_queue_bench");
  return figures;
}

// Statements prepared once per connection: (connection, text) to statement.
std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*>& Prepared() {
  static std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*> prepared;
  return prepared;
}

sqlite3_stmt* PreparedOnce(sqlite3* db, const char* sql) {
  sqlite3_stmt*& stmt = Prepared()[{db, sql}];
  if (stmt == nullptr) sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return stmt;
}

// Finalises the connection's statements and closes it.
void CloseRaw(sqlite3* db) {
  auto& prepared = Prepared();
  for (auto it = prepared.begin(); it != prepared.end();) {
    if (it->first.first == db) {
      sqlite3_finalize(it->second);
      it = prepared.erase(it);
    } else {
      ++it;
    }
  }
  sqlite3_close(db);
}

constexpr char kPayload[] =
    R"({"content":"a short note to ingest","filename":"n.txt","knowledge_base_id":"kb1",)"
    R"("principal":{"roles":[],"tenant_id":"t1","user_id":"u1"}})";

// A new queue file (created by the queue itself) holding `jobs` queued jobs
// with distinct creation times.
std::string FreshFile(int jobs) {
  const std::string path = (g_dir / ("q" + std::to_string(g_file++) + ".sqlite")).string();
  {
    FabricIngestQueue queue;
    if (!queue.Open(path).ok()) std::abort();
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO fabric_ingest_job(id,tenant_id,payload_json,phase,progress,"
                     "error,replica_id,claim_token,claimed_at_ms,created_at_ms,updated_at_ms,"
                     "result_document_id,result_chunk_count) VALUES(?,'t1',?,'queued',0,'','','',"
                     "0,?,?,'',0)",
                     -1, &insert, nullptr);
  for (int i = 0; i < jobs; ++i) {
    const std::string id = NewId("fq");
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, kPayload, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1000 + i);
    sqlite3_bind_int64(insert, 4, 1000 + i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// A raw statement, prepared once per connection, bound, stepped and reset.
bool RawStep(sqlite3* db, const char* sql, const std::vector<std::string>& texts,
             const std::vector<int64_t>& numbers, int* rows = nullptr) {
  sqlite3_stmt* stmt = PreparedOnce(db, sql);
  if (stmt == nullptr) return false;
  int index = 1;
  for (const std::string& text : texts) {
    sqlite3_bind_text(stmt, index++, text.c_str(), -1, SQLITE_TRANSIENT);
  }
  for (int64_t number : numbers) sqlite3_bind_int64(stmt, index++, number);
  int rc = 0;
  int seen = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++seen;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (rows != nullptr) *rows = seen;
  return rc == SQLITE_DONE;
}

// The claim with its bound values; the id of the claimed job via RETURNING.
std::string RawClaim(sqlite3* db, const std::string& token) {
  sqlite3_stmt* stmt =
      PreparedOnce(db,
                   "UPDATE fabric_ingest_job SET phase='claimed', replica_id=?, claim_token=?, "
                   "claimed_at_ms=?, updated_at_ms=?, progress=0.05 WHERE id=(SELECT id FROM "
                   "fabric_ingest_job WHERE phase='queued' ORDER BY created_at_ms LIMIT 1) "
                   "RETURNING id,tenant_id,payload_json,phase,progress,error,replica_id,"
                   "claim_token,claimed_at_ms,created_at_ms,updated_at_ms,result_document_id,"
                   "result_chunk_count");
  const int64_t now = NowMs();
  sqlite3_bind_text(stmt, 1, "bench", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, token.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 3, now);
  sqlite3_bind_int64(stmt, 4, now);
  std::string id;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int column = 0; column < 13; ++column) (void)sqlite3_column_text(stmt, column);
    id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_reset(stmt);
  return id;
}

// One side of a comparison: its own fresh file, and one operation.
struct Side {
  std::unique_ptr<FabricIngestQueue> queue;  // the queue's side
  sqlite3* db = nullptr;                     // the raw side
  std::string path;
};

// Operations per second of `count` calls of `op`.
template <typename Op>
double OpsPerSecond(int count, Op&& op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) op();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? count / seconds : 0;
}

// How many jobs of the file at `path` are in each phase, as one text.
std::string PhaseCounts(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string counts;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT phase,count(*) FROM fabric_ingest_job GROUP BY phase ORDER BY phase",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    counts += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    counts += "=" + std::to_string(sqlite3_column_int64(stmt, 1)) + " ";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return counts;
}

long long CountPhase(const std::string& path, const char* phase) {
  const std::string counts = PhaseCounts(path);
  const std::string key = std::string(phase) + "=";
  const std::size_t at = counts.find(key);
  return at == std::string::npos ? 0 : std::stoll(counts.substr(at + key.size()));
}

// The queue against raw SQL for one kind of operation, over paired rounds;
// afterwards both files must hold the same number of jobs in `phase`.
template <typename QueueOp, typename RawOp>
ondrik::bench::Spread Compare(const char* what, int queued, const char* phase, QueueOp&& queue_op,
                              RawOp&& raw_op) {
  const std::string queue_path = FreshFile(queued);
  const std::string raw_path = FreshFile(queued);
  FabricIngestQueue queue;
  if (!queue.Open(queue_path).ok()) std::abort();
  sqlite3* db = nullptr;
  sqlite3_open(raw_path.c_str(), &db);
  const int per_round = std::max(1, g_jobs / kRounds);
  int raw_round = 0;
  const ondrik::bench::Spread spread = ondrik::bench::PairedRatio(
      kRounds, [&] { return OpsPerSecond(per_round, [&] { queue_op(queue); }); },
      [&] {
        // The planted mismatch leaves out the first operation of the first round.
        const bool skip = planted_mismatch && raw_round++ == 0;
        return OpsPerSecond(skip ? per_round - 1 : per_round, [&] { raw_op(db); });
      });
  CloseRaw(db);
  Report().CheckSame(std::string(what) + ": jobs " + phase, CountPhase(queue_path, phase),
                     CountPhase(raw_path, phase));
  return spread;
}

void QueueFigures() {
  const int queued = g_jobs + 10;
  Report().AtLeast("claims queue/raw", 0.8,
                   Compare(
                       "claims", queued, "claimed",
                       [](FabricIngestQueue& queue) {
                         auto job = queue.ClaimNext("bench", 60000);
                         if (job.value.id.empty()) std::fprintf(stderr, "nothing claimed\n");
                       },
                       [](sqlite3* db) {
                         if (RawClaim(db, NewId("lease")).empty())
                           std::fprintf(stderr, "nothing claimed\n");
                       }));
  Report().AtLeast(
      "full cycles queue/raw", 0.8,
      Compare(
          "full cycles", queued, "succeeded",
          [](FabricIngestQueue& queue) {
            auto job = queue.ClaimNext("bench", 60000);
            ondrik::IgnoreResult(queue.MarkRunning(job.value.id, job.value.claim_token),
                                 "the phases are counted after the rounds");
            ondrik::IgnoreResult(queue.MarkSucceeded(job.value.id, job.value.claim_token, "doc", 3),
                                 "the phases are counted after the rounds");
          },
          [](sqlite3* db) {
            const std::string token = NewId("lease");
            const std::string id = RawClaim(db, token);
            RawStep(db,
                    "UPDATE fabric_ingest_job SET phase='running', progress=0.2, "
                    "updated_at_ms=?3 WHERE id=?1 AND claim_token=?2",
                    {id, token}, {NowMs()});
            RawStep(db,
                    "UPDATE fabric_ingest_job SET phase='succeeded', progress=1.0, "
                    "result_document_id=?3, result_chunk_count=?5, error='', updated_at_ms=?4 "
                    "WHERE id=?1 AND claim_token=?2",
                    {id, token, "doc"}, {NowMs(), 3});
          }));
  Report().Info("enqueue queue/raw",
                Compare(
                    "enqueue", 0, "queued",
                    [](FabricIngestQueue& queue) {
                      ondrik::IgnoreResult(queue.Enqueue("t1", kPayload),
                                           "the jobs are counted after the rounds");
                    },
                    [](sqlite3* db) {
                      const int64_t now = NowMs();
                      RawStep(db,
                              "INSERT INTO fabric_ingest_job(id,tenant_id,payload_json,phase,"
                              "progress,error,replica_id,claim_token,claimed_at_ms,created_at_ms,"
                              "updated_at_ms,result_document_id,result_chunk_count) "
                              "VALUES(?,?,?,'queued',0,'','','',0,?,?,'',0)",
                              {NewId("fq"), "t1", kPayload}, {now, now});
                    }),
                "x");
}

// ---- Over the server ----

namespace kr = vexa::modules::knowledge;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A server with `workers` threads over a fresh runtime and queue, on its
// own thread until destroyed.
class ServerRun {
 public:
  ServerRun(int workers, int port, const std::string& name) {
    kr::KnowledgeRuntimeConfig config;
    config.data_dir = (g_dir / (name + "_kb")).string();
    kr::KnowledgeRuntimeDependencies deps;
    deps.embedding_client = std::make_shared<kr::HashStubEmbeddingClient>(64);
    runtime_ = kr::CreateKnowledgeRuntime(config, std::move(deps));
    if (!runtime_->EnsureSchema().ok()) std::abort();
    kr::CreateBaseRequest base;
    base.principal.tenant_id = "t1";
    base.principal.user_id = "u1";
    base.knowledge_base_id = "kb1";
    base.name = "bench";
    if (!runtime_->CreateBase(base).ok()) std::abort();
    options_.port = port;
    options_.workers = workers;
    options_.queue_db_path = (g_dir / (name + "_queue.sqlite")).string();
  }
  void Start() {
    thread_ = std::thread([this] { kr::StartKrFabricHttp(runtime_.get(), options_, &running_); });
    while (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", options_.port);
    ondrik::platform::ApplyHttpClientSockets(client);
    for (int i = 0; i < 500 && !client.Get("/health"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ServerRun() {
    if (thread_.joinable()) {
      kr::StopKrFabricHttp();
      thread_.join();
    }
  }
  const std::string& queue_path() const { return options_.queue_db_path; }
  int port() const { return options_.port; }

 private:
  std::unique_ptr<kr::IKnowledgeRuntime> runtime_;
  kr::FabricServerOptions options_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

int FreeLoopbackPort() { return kr::testing::FreePort(); }

std::string IngestBody(int n) {
  return R"({"principal":{"tenant_id":"t1","user_id":"u1"},"knowledge_base_id":"kb1",)"
         R"("filename":"n)" +
         std::to_string(n) + R"(.txt","content":"note number )" + std::to_string(n) +
         R"( about descaling the kettle every month"})";
}

void ServerFigures(int jobs) {
  {
    ServerRun run(1, FreeLoopbackPort(), "http");
    run.Start();
    httplib::Client client("127.0.0.1", run.port());
    ondrik::platform::ApplyHttpClientSockets(client);
    const auto began = Clock::now();
    for (int i = 0; i < jobs; ++i) client.Post("/v1/ingest", IngestBody(i), "application/json");
    Report().Info("enqueue over HTTP, one keep-alive connection",
                  ondrik::bench::Single(jobs / Seconds(Clock::now() - began)), " posts/s");
  }
  for (int workers : {1, 2, 4}) {
    ServerRun run(workers, FreeLoopbackPort(), "w" + std::to_string(workers));
    {
      kr::FabricIngestQueue side;
      if (!side.Open(run.queue_path()).ok()) std::abort();
      for (int i = 0; i < jobs; ++i) {
        if (!side.Enqueue("t1", IngestBody(i)).ok()) std::abort();
      }
    }
    const auto began = Clock::now();
    run.Start();
    kr::FabricIngestQueue side;
    if (!side.Open(run.queue_path()).ok()) std::abort();
    for (;;) {
      auto stats = side.Stats();
      if (stats.ok() && stats.value.succeeded + stats.value.failed >= jobs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Report().Info("jobs with " + std::to_string(workers) + " worker(s), short texts",
                  ondrik::bench::Single(jobs / Seconds(Clock::now() - began)), " jobs/s");
  }
  {
    ServerRun run(2, FreeLoopbackPort(), "idle");
    run.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu_before = CpuSeconds();
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = CpuSeconds() - cpu_before;
    Report().Info("idle CPU of 2 workers",
                  ondrik::bench::Single(100.0 * cpu / Seconds(Clock::now() - began)),
                  "% of one core");
  }
}

}  // namespace

int main(int argc, char** argv) {
  planted_mismatch = ondrik::bench::TakePlantMismatch(argc, argv);
  spdlog::set_level(spdlog::level::warn);
  fs::path dir = fs::temp_directory_path();
  int server_jobs = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) {
      dir = arg.substr(6);
    } else if (arg == "--tmpfs") {
      dir = "/dev/shm";
    } else if (arg.rfind("--jobs=", 0) == 0) {
      g_jobs = std::stoi(arg.substr(7));
    } else if (arg.rfind("--server-jobs=", 0) == 0) {
      server_jobs = std::stoi(arg.substr(14));
    } else {
      std::fprintf(stderr, "kr_queue_bench: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  g_dir = dir / ("kr_queue_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(g_dir);
  std::printf("queue files in %s, %d operations of each kind, %d paired rounds\n",
              g_dir.string().c_str(), g_jobs, kRounds);
  QueueFigures();
  ServerFigures(server_jobs);

  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  return Report().ExitCode();
}
