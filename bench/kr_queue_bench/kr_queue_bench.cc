// Throughput of the ingest queue against raw SQLite in the same run, both on
// the driver's defaults (rollback journal, no busy timeout, autocommit):
//   claim   ClaimNext, against one autocommitted
//           UPDATE ... WHERE id=(SELECT ... ORDER BY created_at_ms LIMIT 1)
//           RETURNING of the thirteen columns (target: at least 0.8x);
//   cycle   ClaimNext, MarkRunning, MarkSucceeded, against that UPDATE and
//           the two raw mark statements (target: at least 0.8x);
//   enqueue Enqueue against the raw INSERT (no target).
// Each benchmark runs on a fresh file holding enough queued jobs. Then,
// without target, over the ingest-queue server and an in-process runtime
// (hash-stub embeddings): enqueues per second over HTTP, jobs per second
// with 1, 2 and 4 workers, and the CPU time two idle workers take.
//
//   kr_queue_bench [--dir=<folder>] [--tmpfs] [--jobs=N] [--server-jobs=N] [benchmark flags]
// --tmpfs puts the files in /dev/shm, so that fsync does not hide per-call
// overhead. The files are removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <cstdlib>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ondrik/platform/http_sockets.h"

#include "kr_http_test_util.h"
#include "ondrik/bench/rate_report.h"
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

// Raw statements, prepared once per call as the queue does.
bool RawStep(sqlite3* db, const char* sql, const std::vector<std::string>& texts,
             const std::vector<int64_t>& numbers, int* rows = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  int index = 1;
  for (const std::string& text : texts) {
    sqlite3_bind_text(stmt, index++, text.c_str(), -1, SQLITE_TRANSIENT);
  }
  for (int64_t number : numbers) sqlite3_bind_int64(stmt, index++, number);
  int rc = 0;
  int seen = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++seen;
  sqlite3_finalize(stmt);
  if (rows != nullptr) *rows = seen;
  return rc == SQLITE_DONE;
}

// The claim with its bound values; the id of the claimed job via RETURNING.
std::string RawClaim(sqlite3* db, const std::string& token) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE fabric_ingest_job SET phase='claimed', replica_id=?, claim_token=?, "
                     "claimed_at_ms=?, updated_at_ms=?, progress=0.05 WHERE id=(SELECT id FROM "
                     "fabric_ingest_job WHERE phase='queued' ORDER BY created_at_ms LIMIT 1) "
                     "RETURNING id,tenant_id,payload_json,phase,progress,error,replica_id,"
                     "claim_token,claimed_at_ms,created_at_ms,updated_at_ms,result_document_id,"
                     "result_chunk_count",
                     -1, &stmt, nullptr);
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
  sqlite3_finalize(stmt);
  return id;
}

void BM_QueueClaim(benchmark::State& state) {
  FabricIngestQueue queue;
  if (!queue.Open(FreshFile(g_jobs + 10)).ok()) std::abort();
  for (auto _ : state) {
    auto job = queue.ClaimNext("bench", 60000);
    if (job.value.id.empty()) state.SkipWithError("nothing claimed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawClaim(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(FreshFile(g_jobs + 10).c_str(), &db);
  for (auto _ : state) {
    if (RawClaim(db, NewId("lease")).empty()) state.SkipWithError("nothing claimed");
  }
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_QueueCycle(benchmark::State& state) {
  FabricIngestQueue queue;
  if (!queue.Open(FreshFile(g_jobs + 10)).ok()) std::abort();
  for (auto _ : state) {
    auto job = queue.ClaimNext("bench", 60000);
    ondrik::IgnoreResult(queue.MarkRunning(job.value.id, job.value.claim_token),
                         "the timed call's outcome is not part of the figure");
    ondrik::IgnoreResult(queue.MarkSucceeded(job.value.id, job.value.claim_token, "doc", 3),
                         "the timed call's outcome is not part of the figure");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawCycle(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(FreshFile(g_jobs + 10).c_str(), &db);
  for (auto _ : state) {
    const std::string token = NewId("lease");
    const std::string id = RawClaim(db, token);
    RawStep(db,
            "UPDATE fabric_ingest_job SET phase='running', progress=0.2, updated_at_ms=?3 "
            "WHERE id=?1 AND claim_token=?2",
            {id, token}, {NowMs()});
    RawStep(db,
            "UPDATE fabric_ingest_job SET phase='succeeded', progress=1.0, result_document_id=?3, "
            "result_chunk_count=?5, error='', updated_at_ms=?4 WHERE id=?1 AND claim_token=?2",
            {id, token, "doc"}, {NowMs(), 3});
  }
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_QueueEnqueue(benchmark::State& state) {
  FabricIngestQueue queue;
  if (!queue.Open(FreshFile(0)).ok()) std::abort();
  for (auto _ : state)
    ondrik::IgnoreResult(queue.Enqueue("t1", kPayload),
                         "the timed call's outcome is not part of the figure");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawEnqueue(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(FreshFile(0).c_str(), &db);
  for (auto _ : state) {
    const int64_t now = NowMs();
    RawStep(db,
            "INSERT INTO fabric_ingest_job(id,tenant_id,payload_json,phase,progress,error,"
            "replica_id,claim_token,claimed_at_ms,created_at_ms,updated_at_ms,"
            "result_document_id,result_chunk_count) VALUES(?,?,?,'queued',0,'','','',0,?,?,'',0)",
            {NewId("fq"), "t1", kPayload}, {now, now});
  }
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void PrintThroughput(const char* what, double ours, double raw, double target) {
  if (ours <= 0 || raw <= 0) return;
  const double ratio = ours / raw;
  if (target > 0) {
    std::printf("%s: queue %.0f/s, raw %.0f/s, ratio %.2fx (target >= %.1fx): %s\n", what, ours,
                raw, ratio, target, ratio >= target ? "within target" : "below target");
  } else {
    std::printf("%s: queue %.0f/s, raw %.0f/s, ratio %.2fx (no target)\n", what, ours, raw, ratio);
  }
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
    std::printf("enqueue over HTTP: %.0f/s (%d posts on one keep-alive connection)\n",
                jobs / Seconds(Clock::now() - began), jobs);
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
    std::printf("jobs with %d worker(s): %.0f/s (%d ingests of a short text)\n", workers,
                jobs / Seconds(Clock::now() - began), jobs);
  }
  {
    ServerRun run(2, FreeLoopbackPort(), "idle");
    run.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu_before = CpuSeconds();
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = CpuSeconds() - cpu_before;
    std::printf("idle CPU of 2 workers: %.2f%% of one core (%.3f s CPU in %.1f s)\n",
                100.0 * cpu / Seconds(Clock::now() - began), cpu, Seconds(Clock::now() - began));
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  int server_jobs = 200;
  std::vector<char*> rest = {argv[0]};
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
      rest.push_back(argv[i]);
    }
  }
  g_dir = dir / ("kr_queue_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(g_dir);
  std::printf("queue files in %s, %d iterations each\n", g_dir.string().c_str(), g_jobs);

  const auto iterations = static_cast<benchmark::IterationCount>(g_jobs);
  // Baseline and case alternate, so that load changes hit both alike.
  benchmark::RegisterBenchmark("raw_claim", BM_RawClaim)->Iterations(iterations)->UseRealTime();
  benchmark::RegisterBenchmark("queue_claim", BM_QueueClaim)->Iterations(iterations)->UseRealTime();
  benchmark::RegisterBenchmark("raw_cycle", BM_RawCycle)->Iterations(iterations)->UseRealTime();
  benchmark::RegisterBenchmark("queue_cycle", BM_QueueCycle)->Iterations(iterations)->UseRealTime();
  benchmark::RegisterBenchmark("raw_enqueue", BM_RawEnqueue)->Iterations(iterations)->UseRealTime();
  benchmark::RegisterBenchmark("queue_enqueue", BM_QueueEnqueue)
      ->Iterations(iterations)
      ->UseRealTime();

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  PrintThroughput("claims", collector.rate("queue_claim"), collector.rate("raw_claim"), 0.8);
  PrintThroughput("full cycles", collector.rate("queue_cycle"), collector.rate("raw_cycle"), 0.8);
  PrintThroughput("enqueue", collector.rate("queue_enqueue"), collector.rate("raw_enqueue"), 0);
  ServerFigures(server_jobs);

  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  return 0;
}
