// The ingest queue over the SQLite C API. Each call prepares, binds, steps
// and finalises its own statements; values are always bound.
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {

FabricQueueJob::FabricQueueJob() = default;
FabricQueueJob::~FabricQueueJob() = default;
FabricQueueJob::FabricQueueJob(FabricQueueJob&&) noexcept = default;
FabricQueueJob& FabricQueueJob::operator=(FabricQueueJob&&) noexcept = default;

template struct KnowledgeStatusOr<FabricQueueJob>;
template struct KnowledgeStatusOr<FabricQueueStats>;

namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS fabric_ingest_job (id TEXT PRIMARY KEY,tenant_id TEXT,"
    "payload_json TEXT NOT NULL,phase TEXT NOT NULL,progress REAL DEFAULT 0,error TEXT,"
    "replica_id TEXT,claim_token TEXT,claimed_at_ms INTEGER DEFAULT 0,"
    "created_at_ms INTEGER NOT NULL,updated_at_ms INTEGER NOT NULL,result_document_id TEXT,"
    "result_chunk_count INTEGER DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_fabric_phase ON fabric_ingest_job(phase, created_at_ms);";

constexpr char kJobColumns[] =
    "id,tenant_id,payload_json,phase,progress,error,replica_id,claim_token,claimed_at_ms,"
    "created_at_ms,updated_at_ms,result_document_id,result_chunk_count";

// Every queue of the process shares it.
std::mutex& QueueMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string DriverMessage(sqlite3* db) {
  if (db == nullptr) return "unknown";
  const char* message = sqlite3_errmsg(db);
  return (message != nullptr && *message != '\0') ? message : "unknown";
}

KnowledgeError Internal(const char* tag, sqlite3* db) {
  return KnowledgeError::Make(KnowledgeErrorCode::kInternal,
                              std::string(tag) + ": " + DriverMessage(db));
}

KnowledgeError NotOpen() {
  return KnowledgeError::Make(KnowledgeErrorCode::kFailedPrecondition, "queue not open");
}

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (db != nullptr) {
      sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
  }
  ~Statement() { Finalize(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  void Text(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void Int(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  int Step() { return sqlite3_step(stmt_); }
  void Finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

FabricQueueJob ReadJob(sqlite3_stmt* stmt) {
  FabricQueueJob job;
  job.id = ColumnText(stmt, 0);
  job.tenant_id = ColumnText(stmt, 1);
  job.payload_json = ColumnText(stmt, 2);
  job.phase = ColumnText(stmt, 3);
  job.progress = sqlite3_column_double(stmt, 4);
  job.error = ColumnText(stmt, 5);
  job.replica_id = ColumnText(stmt, 6);
  job.claim_token = ColumnText(stmt, 7);
  job.claimed_at_ms = sqlite3_column_int64(stmt, 8);
  job.created_at_ms = sqlite3_column_int64(stmt, 9);
  job.updated_at_ms = sqlite3_column_int64(stmt, 10);
  job.result_document_id = ColumnText(stmt, 11);
  job.result_chunk_count = sqlite3_column_int(stmt, 12);
  return job;
}

void Exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Files made before the attempt counter lack its column.
bool HasAttemptsColumn(sqlite3* db) {
  Statement info(db, "PRAGMA table_info(fabric_ingest_job)");
  if (!info.ok()) return false;
  while (info.Step() == SQLITE_ROW) {
    if (ColumnText(info.get(), 1) == "attempts") return true;
  }
  return false;
}

// A guarded update of one job: prepare, bind through `bind` (after which
// the time is taken), step.
template <typename Bind>
KnowledgeStatusOr<void> RunMark(sqlite3* db, const char* sql, const char* tag, const char* step_tag,
                                Bind bind) {
  Statement stmt(db, sql);
  if (!stmt.ok()) return KnowledgeStatusOr<void>::Fail(Internal(tag, db));
  bind(stmt, NowMs());
  if (stmt.Step() != SQLITE_DONE) return KnowledgeStatusOr<void>::Fail(Internal(step_tag, db));
  return KnowledgeStatusOr<void>::Ok();
}

}  // namespace

FabricIngestQueue::FabricIngestQueue() = default;

FabricIngestQueue::~FabricIngestQueue() { Close(); }

void FabricIngestQueue::Close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

KnowledgeStatusOr<void> FabricIngestQueue::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  Close();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    KnowledgeError error = Internal("open fabric queue", db);
    sqlite3_close_v2(db);
    return KnowledgeStatusOr<void>::Fail(std::move(error));
  }
  db_ = db;
  char* ddl_error = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &ddl_error) != SQLITE_OK) {
    std::string message = ddl_error != nullptr ? ddl_error : "ddl";
    sqlite3_free(ddl_error);
    return KnowledgeStatusOr<void>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInternal, std::move(message)));
  }
  if (!HasAttemptsColumn(db_)) {
    char* alter_error = nullptr;
    if (sqlite3_exec(db_, "ALTER TABLE fabric_ingest_job ADD COLUMN attempts INTEGER DEFAULT 0",
                     nullptr, nullptr, &alter_error) != SQLITE_OK) {
      std::string message = alter_error != nullptr ? alter_error : "ddl";
      sqlite3_free(alter_error);
      return KnowledgeStatusOr<void>::Fail(
          KnowledgeError::Make(KnowledgeErrorCode::kInternal, std::move(message)));
    }
  }
  return KnowledgeStatusOr<void>::Ok();
}

KnowledgeStatusOr<FabricQueueJob> FabricIngestQueue::Enqueue(const std::string& tenant_id,
                                                             const std::string& payload_json) {
  using Result = KnowledgeStatusOr<FabricQueueJob>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  if (db_ == nullptr) return Result::Fail(NotOpen());
  FabricQueueJob job;
  job.id = NewId("fq");
  job.tenant_id = tenant_id;
  job.payload_json = payload_json;
  job.phase = "queued";
  job.created_at_ms = NowMs();
  job.updated_at_ms = job.created_at_ms;
  Statement stmt(db_,
                 "INSERT INTO fabric_ingest_job(id,tenant_id,payload_json,phase,progress,error,"
                 "replica_id,claim_token,claimed_at_ms,created_at_ms,updated_at_ms,"
                 "result_document_id,result_chunk_count) VALUES(?,?,?,?,0,'','','',0,?,?, '',0)");
  if (!stmt.ok()) return Result::Fail(Internal("enqueue prepare", db_));
  stmt.Text(1, job.id);
  stmt.Text(2, job.tenant_id);
  stmt.Text(3, job.payload_json);
  stmt.Text(4, job.phase);
  stmt.Int(5, job.created_at_ms);
  stmt.Int(6, job.updated_at_ms);
  if (stmt.Step() != SQLITE_DONE) return Result::Fail(Internal("enqueue step", db_));
  return Result::Ok(std::move(job));
}

KnowledgeStatusOr<FabricQueueJob> FabricIngestQueue::ClaimNext(const std::string& replica_id,
                                                               int64_t /*lease_ms*/) {
  using Result = KnowledgeStatusOr<FabricQueueJob>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  if (db_ == nullptr) return Result::Fail(NotOpen());
  const int64_t now = NowMs();
  Exec(db_, "BEGIN IMMEDIATE");
  FabricQueueJob job;
  {
    Statement select(db_, std::string("SELECT ") + kJobColumns +
                              " FROM fabric_ingest_job WHERE phase='queued' "
                              "ORDER BY created_at_ms ASC LIMIT 1");
    if (!select.ok()) {
      KnowledgeError error = Internal("claim select", db_);
      Exec(db_, "ROLLBACK");
      return Result::Fail(std::move(error));
    }
    if (select.Step() != SQLITE_ROW) {
      select.Finalize();
      Exec(db_, "COMMIT");
      return Result::Ok(FabricQueueJob());
    }
    job = ReadJob(select.get());
  }
  const std::string token = NewId("lease");
  int changed = 0;
  bool done = false;
  {
    Statement update(db_,
                     "UPDATE fabric_ingest_job SET phase='claimed', replica_id=?, claim_token=?, "
                     "claimed_at_ms=?, updated_at_ms=?, progress=0.05, attempts=attempts+1 "
                     "WHERE id=? AND phase='queued'");
    if (!update.ok()) {
      KnowledgeError error = Internal("claim update prepare", db_);
      Exec(db_, "ROLLBACK");
      return Result::Fail(std::move(error));
    }
    update.Text(1, replica_id);
    update.Text(2, token);
    update.Int(3, now);
    update.Int(4, now);
    update.Text(5, job.id);
    done = update.Step() == SQLITE_DONE;
    changed = sqlite3_changes(db_);
  }
  if (done && changed == 1) {
    Exec(db_, "COMMIT");
    job.phase = "claimed";
    job.replica_id = replica_id;
    job.claim_token = token;
    job.claimed_at_ms = now;
    job.updated_at_ms = now;
    job.progress = 0.05;
    return Result::Ok(std::move(job));
  }
  Exec(db_, "ROLLBACK");
  job.id.clear();
  return Result::Ok(std::move(job));
}

KnowledgeStatusOr<void> FabricIngestQueue::MarkRunning(const std::string& job_id,
                                                       const std::string& token) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return RunMark(db_,
                 "UPDATE fabric_ingest_job SET phase='running', progress=0.2, updated_at_ms=? "
                 "WHERE id=? AND claim_token=?",
                 "mark running", "mark running step", [&](Statement& stmt, int64_t now) {
                   stmt.Int(1, now);
                   stmt.Text(2, job_id);
                   stmt.Text(3, token);
                 });
}

KnowledgeStatusOr<bool> FabricIngestQueue::RenewLease(const std::string& job_id,
                                                      const std::string& token) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  KnowledgeStatusOr<void> renewed =
      RunMark(db_,
              "UPDATE fabric_ingest_job SET claimed_at_ms=?, updated_at_ms=? "
              "WHERE id=? AND claim_token=? AND phase IN ('claimed','running')",
              "renew lease", "renew lease step", [&](Statement& stmt, int64_t now) {
                stmt.Int(1, now);
                stmt.Int(2, now);
                stmt.Text(3, job_id);
                stmt.Text(4, token);
              });
  if (!renewed.ok()) return KnowledgeStatusOr<bool>::Fail(std::move(renewed.error));
  return KnowledgeStatusOr<bool>::Ok(sqlite3_changes(db_) == 1);
}

KnowledgeStatusOr<void> FabricIngestQueue::MarkSucceeded(const std::string& job_id,
                                                         const std::string& token,
                                                         const std::string& document_id,
                                                         int32_t chunk_count) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return RunMark(db_,
                 "UPDATE fabric_ingest_job SET phase='succeeded', progress=1.0, "
                 "result_document_id=?, result_chunk_count=?, error='', updated_at_ms=? "
                 "WHERE id=? AND claim_token=?",
                 "mark succeeded", "mark succeeded step", [&](Statement& stmt, int64_t now) {
                   stmt.Text(1, document_id);
                   stmt.Int(2, chunk_count);
                   stmt.Int(3, now);
                   stmt.Text(4, job_id);
                   stmt.Text(5, token);
                 });
}

KnowledgeStatusOr<void> FabricIngestQueue::MarkFailed(const std::string& job_id,
                                                      const std::string& token,
                                                      const std::string& error) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return RunMark(db_,
                 "UPDATE fabric_ingest_job SET phase='failed', progress=1.0, error=?, "
                 "updated_at_ms=? WHERE id=? AND claim_token=?",
                 "mark failed", "mark failed step", [&](Statement& stmt, int64_t now) {
                   stmt.Text(1, error);
                   stmt.Int(2, now);
                   stmt.Text(3, job_id);
                   stmt.Text(4, token);
                 });
}

KnowledgeStatusOr<int32_t> FabricIngestQueue::ReapExpired(int64_t cutoff_ms) {
  using Result = KnowledgeStatusOr<int32_t>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  const int64_t now = NowMs();
  {
    // Expired for the last allowed time: fail, keeping the token so that a
    // holder that is merely slow can still record its outcome.
    Statement abandon(db_,
                      "UPDATE fabric_ingest_job SET phase='failed', progress=1.0, error=?, "
                      "updated_at_ms=? WHERE phase IN ('claimed','running') AND claimed_at_ms>0 "
                      "AND claimed_at_ms<? AND attempts>=?");
    if (!abandon.ok()) return Result::Fail(Internal("reap", db_));
    abandon.Text(1, kFabricAbandonedMessage);
    abandon.Int(2, now);
    abandon.Int(3, cutoff_ms);
    abandon.Int(4, kFabricMaxLeaseAttempts);
    abandon.Step();
  }
  Statement reap(db_,
                 "UPDATE fabric_ingest_job SET phase='queued', replica_id='', claim_token='', "
                 "claimed_at_ms=0, updated_at_ms=? WHERE phase IN ('claimed','running') AND "
                 "claimed_at_ms>0 AND claimed_at_ms<? AND attempts<?");
  if (!reap.ok()) return Result::Fail(Internal("reap", db_));
  reap.Int(1, now);
  reap.Int(2, cutoff_ms);
  reap.Int(3, kFabricMaxLeaseAttempts);
  reap.Step();
  return Result::Ok(static_cast<int32_t>(sqlite3_changes(db_)));
}

KnowledgeStatusOr<FabricQueueJob> FabricIngestQueue::Get(const std::string& job_id) const {
  using Result = KnowledgeStatusOr<FabricQueueJob>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  Statement stmt(db_, std::string("SELECT ") + kJobColumns + " FROM fabric_ingest_job WHERE id=?");
  if (!stmt.ok()) return Result::Fail(Internal("get", db_));
  stmt.Text(1, job_id);
  if (stmt.Step() != SQLITE_ROW) {
    return Result::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kNotFound, "fabric job not found"));
  }
  return Result::Ok(ReadJob(stmt.get()));
}

KnowledgeStatusOr<FabricQueueStats> FabricIngestQueue::Stats() const {
  using Result = KnowledgeStatusOr<FabricQueueStats>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  Statement stmt(db_, "SELECT phase, COUNT(*) FROM fabric_ingest_job GROUP BY phase");
  if (!stmt.ok()) return Result::Fail(Internal("stats", db_));
  FabricQueueStats stats;
  while (stmt.Step() == SQLITE_ROW) {
    const std::string phase = ColumnText(stmt.get(), 0);
    const int64_t count = sqlite3_column_int64(stmt.get(), 1);
    if (phase == "queued")
      stats.queued = count;
    else if (phase == "claimed")
      stats.claimed = count;
    else if (phase == "running")
      stats.running = count;
    else if (phase == "succeeded")
      stats.succeeded = count;
    else if (phase == "failed")
      stats.failed = count;
  }
  return Result::Ok(stats);
}

}  // namespace vexa::modules::knowledge
