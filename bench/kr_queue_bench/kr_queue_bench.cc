// Throughput of the ingest queue against raw SQLite in the same run, both on
// the driver's defaults (rollback journal, no busy timeout, autocommit):
//   claim   ClaimNext, against one autocommitted
//           UPDATE ... WHERE id=(SELECT ... ORDER BY created_at_ms LIMIT 1)
//           RETURNING of the thirteen columns (target: at least 0.8x);
//   cycle   ClaimNext, MarkRunning, MarkSucceeded, against that UPDATE and
//           the two raw mark statements (target: at least 0.8x);
//   enqueue Enqueue against the raw INSERT (no target).
// Each benchmark runs on a fresh file holding enough queued jobs.
//
//   kr_queue_bench [--dir=<folder>] [--tmpfs] [--jobs=N] [benchmark flags]
// --tmpfs puts the files in /dev/shm, so that fsync does not hide per-call
// overhead. The files are removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ondrik/bench/rate_report.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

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
    queue.Open(path);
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
  queue.Open(FreshFile(g_jobs + 10));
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
  queue.Open(FreshFile(g_jobs + 10));
  for (auto _ : state) {
    auto job = queue.ClaimNext("bench", 60000);
    queue.MarkRunning(job.value.id, job.value.claim_token);
    queue.MarkSucceeded(job.value.id, job.value.claim_token, "doc", 3);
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
  queue.Open(FreshFile(0));
  for (auto _ : state) queue.Enqueue("t1", kPayload);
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

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) {
      dir = arg.substr(6);
    } else if (arg == "--tmpfs") {
      dir = "/dev/shm";
    } else if (arg.rfind("--jobs=", 0) == 0) {
      g_jobs = std::stoi(arg.substr(7));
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
  benchmark::RegisterBenchmark("queue_enqueue", BM_QueueEnqueue)->Iterations(iterations)->UseRealTime();

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  ondrik::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  PrintThroughput("claims", collector.rate("queue_claim"), collector.rate("raw_claim"), 0.8);
  PrintThroughput("full cycles", collector.rate("queue_cycle"), collector.rate("raw_cycle"), 0.8);
  PrintThroughput("enqueue", collector.rate("queue_enqueue"), collector.rate("raw_enqueue"), 0);

  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  return 0;
}
