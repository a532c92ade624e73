// The ingest queue over the SQLite C API. Each statement is prepared once
// per connection and kept, reset and cleared after every use; values are
// always bound.
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {

// These special members are defined here, out of line. The moves are noexcept, which lets
// Result::Ok and containers move a job with its payload rather than fall back to a copy.
FabricQueueJob::FabricQueueJob() = default;
FabricQueueJob::~FabricQueueJob() = default;
FabricQueueJob::FabricQueueJob(FabricQueueJob&&) noexcept = default;
FabricQueueJob& FabricQueueJob::operator=(FabricQueueJob&&) noexcept = default;

// Explicit instantiation emits the members of these two result types in this translation unit.
// Both payload types must be complete at this point.
template struct KnowledgeStatusOr<FabricQueueJob>;
template struct KnowledgeStatusOr<FabricQueueStats>;

namespace {

// IF NOT EXISTS lets Open run this on every start. The attempts column is not part of the text, so
// a new file gets it from the same ALTER TABLE in Open as an old one. The index serves the claim
// query: equality on phase, then rows already in created_at_ms order, so no sort is needed.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS fabric_ingest_job (id TEXT PRIMARY KEY,tenant_id TEXT,"
    "payload_json TEXT NOT NULL,phase TEXT NOT NULL,progress REAL DEFAULT 0,error TEXT,"
    "replica_id TEXT,claim_token TEXT,claimed_at_ms INTEGER DEFAULT 0,"
    "created_at_ms INTEGER NOT NULL,updated_at_ms INTEGER NOT NULL,result_document_id TEXT,"
    "result_chunk_count INTEGER DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_fabric_phase ON fabric_ingest_job(phase, created_at_ms);";

// ReadJob reads these columns by position, so a change of order or a new column in the middle must
// be made there too. The attempts counter is left out because only the SQL itself uses it.
constexpr char kJobColumns[] =
    "id,tenant_id,payload_json,phase,progress,error,replica_id,claim_token,claimed_at_ms,"
    "created_at_ms,updated_at_ms,result_document_id,result_chunk_count";

// Every queue of the process shares it.
std::mutex& QueueMutex() {
  // A function-local static is built on first use, in a thread-safe way, so a queue made during
  // static initialisation finds it ready. The mutex is not recursive: a method holding it must not
  // call another method that locks it.
  static std::mutex mutex;
  return mutex;
}

// The driver's text belongs to the latest call on the connection, so it has to be copied before a
// ROLLBACK or any other statement replaces it.
std::string DriverMessage(sqlite3* db) {
  if (db == nullptr) return "unknown";
  const char* message = sqlite3_errmsg(db);
  return (message != nullptr && *message != '\0') ? message : "unknown";
}

// The tag names the step that failed, giving for instance "enqueue step: database is locked".
KnowledgeError Internal(const char* tag, sqlite3* db) {
  return KnowledgeError::Make(KnowledgeErrorCode::kInternal,
                              std::string(tag) + ": " + DriverMessage(db));
}

// Enqueue and ClaimNext answer this on a closed queue. The other operations reach Prepare with a
// null connection and report kInternal with the text "unknown" instead.
KnowledgeError NotOpen() {
  return KnowledgeError::Make(KnowledgeErrorCode::kFailedPrecondition, "queue not open");
}

// The queue's statements, by position in kSql.
enum class Sql : std::size_t {
  // The numeric value of an enumerator is its index both into the SQL texts and into the kept
  // statements. A new one goes before kCount, with its text at the same position: swapped texts
  // still compile and would run the wrong statement.
  kBegin,
  kCommit,
  kRollback,
  kEnqueue,
  kClaimSelect,
  kClaimUpdate,
  kMarkRunning,
  kRenewLease,
  kMarkSucceeded,
  kMarkFailed,
  kAbandon,
  kReap,
  kGet,
  kStats,
  kCount,
};

constexpr std::size_t kSqlCount = static_cast<std::size_t>(Sql::kCount);

const std::array<std::string, kSqlCount>& SqlTexts() {
  // BEGIN IMMEDIATE takes the write lock at once, so no other connection can change the queue
  // between a claim's select and its update. The two expiry updates split on attempts: with a
  // limit of 3, an expired job claimed three times fails, while one claimed twice is queued again.
  // The cutoff is strict: with a cutoff of 10000, a claim made at 9999 has expired and one made at
  // 10000 has not.
  static const std::array<std::string, kSqlCount> texts = {
      "BEGIN IMMEDIATE",
      "COMMIT",
      "ROLLBACK",
      "INSERT INTO fabric_ingest_job(id,tenant_id,payload_json,phase,progress,error,"
      "replica_id,claim_token,claimed_at_ms,created_at_ms,updated_at_ms,"
      "result_document_id,result_chunk_count) VALUES(?,?,?,?,0,'','','',0,?,?, '',0)",
      std::string("SELECT ") + kJobColumns +
          " FROM fabric_ingest_job WHERE phase='queued' ORDER BY created_at_ms ASC LIMIT 1",
      "UPDATE fabric_ingest_job SET phase='claimed', replica_id=?, claim_token=?, "
      "claimed_at_ms=?, updated_at_ms=?, progress=0.05, attempts=attempts+1 "
      "WHERE id=? AND phase='queued'",
      "UPDATE fabric_ingest_job SET phase='running', progress=0.2, updated_at_ms=? "
      "WHERE id=? AND claim_token=?",
      "UPDATE fabric_ingest_job SET claimed_at_ms=?, updated_at_ms=? "
      "WHERE id=? AND claim_token=? AND phase IN ('claimed','running')",
      "UPDATE fabric_ingest_job SET phase='succeeded', progress=1.0, "
      "result_document_id=?, result_chunk_count=?, error='', updated_at_ms=? "
      "WHERE id=? AND claim_token=?",
      "UPDATE fabric_ingest_job SET phase='failed', progress=1.0, error=?, "
      "updated_at_ms=? WHERE id=? AND claim_token=?",
      // Expired for the last allowed time: fail, keeping the token so that a
      // holder that is merely slow can still record its outcome.
      "UPDATE fabric_ingest_job SET phase='failed', progress=1.0, error=?, "
      "updated_at_ms=? WHERE phase IN ('claimed','running') AND claimed_at_ms>0 "
      "AND claimed_at_ms<? AND attempts>=?",
      "UPDATE fabric_ingest_job SET phase='queued', replica_id='', claim_token='', "
      "claimed_at_ms=0, updated_at_ms=? WHERE phase IN ('claimed','running') AND "
      "claimed_at_ms>0 AND claimed_at_ms<? AND attempts<?",
      std::string("SELECT ") + kJobColumns + " FROM fabric_ingest_job WHERE id=?",
      "SELECT phase, COUNT(*) FROM fabric_ingest_job GROUP BY phase",
  };
  return texts;
}

// The PERSISTENT flag tells SQLite that the statement will be held for long, so it avoids spending
// its small lookaside memory on it. A null connection and a failed prepare both give null; only
// the second leaves a message on the connection.
sqlite3_stmt* Prepare(sqlite3* db, Sql which) {
  if (db == nullptr) return nullptr;
  const std::string& sql = SqlTexts()[static_cast<std::size_t>(which)];
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

using KeptStatements = std::array<sqlite3_stmt*, kSqlCount>;

// One use of a kept statement (prepared now when it is not kept yet); back
// in its slot, reset and without bindings, when this goes out of scope.
class Statement {
 public:
  // The slot is held by reference, so a statement prepared here stays in the array after this
  // object is gone. Two live uses of the same Sql on one connection would share a cursor and
  // bindings, so a use must end before the next one begins.
  Statement(sqlite3* db, KeptStatements& kept, Sql which)
      : db_(db), slot_(kept[static_cast<std::size_t>(which)]), which_(which) {
    if (slot_ == nullptr) {
      slot_ = Prepare(db_, which_);
    } else {
      reused_ = true;
    }
  }
  ~Statement() { Release(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return slot_ != nullptr; }
  void Text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive this call. The
    // explicit length keeps embedded zero bytes, and indexes start at 1.
    sqlite3_bind_text(slot_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void Int(int index, int64_t value) { sqlite3_bind_int64(slot_, index, value); }

  // Binds through `bind` and takes the first step. A kept statement that
  // fails there other than on a lock (the table dropped by another
  // connection, say) is prepared afresh, bound again and stepped once more,
  // so that it fails as a statement prepared for this call would: when the
  // new prepare fails, ok() turns false and the connection holds its error.
  template <typename Bind>
  int Start(Bind&& bind) {
    bind(*this);
    int rc = sqlite3_step(slot_);
    // Only a statement kept from an earlier use is tried again; one prepared for this call has
    // already given its true result. Lock codes go straight back, because ClaimNext reads them as
    // "no claim this time" rather than as errors.
    if (!reused_ || rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_BUSY ||
        rc == SQLITE_LOCKED) {
      return rc;
    }
    // The slot is overwritten right after the finalize, with the new statement or with null, so
    // the array never keeps a dead pointer.
    sqlite3_finalize(slot_);
    reused_ = false;
    slot_ = Prepare(db_, which_);
    if (slot_ == nullptr) return SQLITE_ERROR;
    // The new statement has no bindings, so `bind` can run twice in one call. It must therefore
    // leave the values it captured intact and not move from them.
    bind(*this);
    return sqlite3_step(slot_);
  }
  // A further step, for the following rows.
  int Step() { return sqlite3_step(slot_); }
  // Ends this use early: the statement is reset and back in its slot.
  void Release() {
    // The flag lets a caller release early without the destructor resetting the statement again.
    // The reset matters for a SELECT stopped on a row, which would otherwise keep its read open;
    // clearing the bindings frees the copied texts, which may include a whole payload.
    if (slot_ != nullptr && !released_) {
      sqlite3_reset(slot_);
      sqlite3_clear_bindings(slot_);
    }
    released_ = true;
  }
  sqlite3_stmt* get() { return slot_; }

 private:
  sqlite3* db_;
  sqlite3_stmt*& slot_;
  Sql which_;
  bool reused_ = false;
  bool released_ = false;
};

// Runs a statement of no parameters whose result does not matter (the
// transaction statements).
void Exec(sqlite3* db, KeptStatements& kept, Sql which) {
  // The statement run here may replace the connection's error text, so callers build their
  // KnowledgeError first.
  Statement stmt(db, kept, which);
  if (stmt.ok()) stmt.Start([](Statement&) {});
}

bool Locked(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

// Runs COMMIT and answers its result code. Under the rollback journal a
// reader of the file keeps it from committing (no busy wait is set), and the
// transaction then stays open: it is rolled back, so that no later
// statement of this connection joins it. `error` gets the driver's text of
// a failed COMMIT.
int Commit(sqlite3* db, KeptStatements& kept, const char* tag, KnowledgeError& error) {
  // This value stands when COMMIT cannot even be prepared, so that case takes the rollback path as
  // well.
  int rc = SQLITE_ERROR;
  {
    // The inner scope resets the COMMIT statement before ROLLBACK runs, and the error text is
    // taken inside it while it still describes the COMMIT.
    Statement stmt(db, kept, Sql::kCommit);
    if (stmt.ok()) rc = stmt.Start([](Statement&) {});
    if (rc == SQLITE_DONE) return rc;
    error = Internal(tag, db);
  }
  Exec(db, kept, Sql::kRollback);
  return rc;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // SQL NULL becomes an empty string. The text is fetched before its size, so that the byte count
  // refers to the UTF-8 form, and it is copied because the pointer dies with the next step or
  // reset.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The statement must stand on a row, and the indexes follow kJobColumns. Strings are copied out,
// so the job outlives the statement's release; a NULL number reads as 0.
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

// Files made before the attempt counter lack its column.
bool HasAttemptsColumn(sqlite3* db) {
  sqlite3_stmt* info = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(fabric_ingest_job)", -1, &info, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(info);
    return false;
  }
  bool found = false;
  while (!found && sqlite3_step(info) == SQLITE_ROW) found = ColumnText(info, 1) == "attempts";
  sqlite3_finalize(info);
  return found;
}

// A guarded update of one job: take the statement, then the time, bind both
// through `bind`, step.
template <typename Bind>
KnowledgeStatusOr<void> RunMark(sqlite3* db, KeptStatements& kept, Sql which, const char* tag,
                                const char* step_tag, Bind bind) {
  Statement stmt(db, kept, which);
  if (!stmt.ok()) return KnowledgeStatusOr<void>::Fail(Internal(tag, db));
  const int64_t now = NowMs();
  const int rc = stmt.Start([&](Statement& s) { bind(s, now); });
  // The second check is needed because Start may have dropped a stale statement and failed to
  // prepare a new one. That failure is reported under the prepare tag, not the step tag.
  if (!stmt.ok()) return KnowledgeStatusOr<void>::Fail(Internal(tag, db));
  if (rc != SQLITE_DONE) return KnowledgeStatusOr<void>::Fail(Internal(step_tag, db));
  // Ok means that the update ran, not that it matched a row: a wrong id or an outdated token
  // changes nothing and still ends here. RenewLease learns the difference from sqlite3_changes.
  return KnowledgeStatusOr<void>::Ok();
}

}  // namespace

// Preparing costs about as much as running one of these short statements,
// so each is prepared on first use of a connection and kept, empty of
// bindings, between uses.
struct FabricIngestQueue::Statements {
  // Value initialisation sets all slots to null, which Statement takes as "not prepared yet".
  KeptStatements kept{};

  ~Statements() { FinalizeAll(); }
  void FinalizeAll() {
    // Unused slots are null, and finalizing null does nothing. Setting each slot back to null
    // makes the next connection prepare its own statements, since a statement belongs to the
    // connection that made it.
    for (sqlite3_stmt*& stmt : kept) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }
};

// The holder is made once and survives Close and a later Open; only its slots are emptied. The
// methods can therefore reach through it without a null check, even on a closed queue.
FabricIngestQueue::FabricIngestQueue() : statements_(std::make_unique<Statements>()) {}

FabricIngestQueue::~FabricIngestQueue() { Close(); }

// No lock is taken here, because Open calls this while it holds the queue mutex. Calling it on a
// closed queue does nothing.
void FabricIngestQueue::Close() {
  // The kept statements go first: a connection closes only once its
  // statements are finalised.
  statements_->FinalizeAll();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

KnowledgeStatusOr<void> FabricIngestQueue::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  // The former connection goes first, so when the new file cannot be opened the queue is left
  // closed rather than on the old file.
  Close();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. It carries the error text
    // and still has to be closed, in that order.
    KnowledgeError error = Internal("open fabric queue", db);
    sqlite3_close_v2(db);
    return KnowledgeStatusOr<void>::Fail(std::move(error));
  }
  db_ = db;
  char* ddl_error = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &ddl_error) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and then freed with sqlite3_free.
    std::string message = ddl_error != nullptr ? ddl_error : "ddl";
    sqlite3_free(ddl_error);
    return KnowledgeStatusOr<void>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInternal, std::move(message)));
  }
  // SQLite has no ADD COLUMN IF NOT EXISTS, and adding the column twice is an error, hence the
  // check. Rows already in the file read 0 attempts through the default.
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
  // The job is filled in memory and returned as it was inserted, without reading the row back.
  // Columns not bound below start out empty or 0 in the SQL text, and attempts takes its default
  // of 0.
  FabricQueueJob job;
  job.id = NewId("fq");
  job.tenant_id = tenant_id;
  job.payload_json = payload_json;
  job.phase = "queued";
  job.created_at_ms = NowMs();
  job.updated_at_ms = job.created_at_ms;
  Statement stmt(db_, statements_->kept, Sql::kEnqueue);
  if (!stmt.ok()) return Result::Fail(Internal("enqueue prepare", db_));
  const int rc = stmt.Start([&](Statement& s) {
    s.Text(1, job.id);
    s.Text(2, job.tenant_id);
    s.Text(3, job.payload_json);
    s.Text(4, job.phase);
    s.Int(5, job.created_at_ms);
    s.Int(6, job.updated_at_ms);
  });
  if (!stmt.ok()) return Result::Fail(Internal("enqueue prepare", db_));
  if (rc != SQLITE_DONE) return Result::Fail(Internal("enqueue step", db_));
  return Result::Ok(std::move(job));
}

// Takes the oldest queued job inside one write transaction: begin, select, update, commit. An Ok
// result with an empty id means that nothing was claimed, so callers must test the id as well as
// the status.
KnowledgeStatusOr<FabricQueueJob> FabricIngestQueue::ClaimNext(const std::string& replica_id,
                                                               int64_t /*lease_ms*/) {
  using Result = KnowledgeStatusOr<FabricQueueJob>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  if (db_ == nullptr) return Result::Fail(NotOpen());
  KeptStatements& kept = statements_->kept;
  // One reading of the clock goes into both time columns and into the returned job, so the
  // caller's copy agrees with the row.
  const int64_t now = NowMs();
  {
    Statement begin(db_, kept, Sql::kBegin);
    const int rc = begin.ok() ? begin.Start([](Statement&) {}) : SQLITE_ERROR;
    // Another connection writing the file: no claim this time.
    if (Locked(rc)) return Result::Ok(FabricQueueJob());
    if (rc != SQLITE_DONE) return Result::Fail(Internal("claim begin", db_));
  }
  FabricQueueJob job;
  {
    // The scope ends the select before the update and the COMMIT run, so no open cursor is left;
    // the job has been copied out by then.
    Statement select(db_, kept, Sql::kClaimSelect);
    const int rc = select.ok() ? select.Start([](Statement&) {}) : SQLITE_ERROR;
    if (!select.ok()) {
      // The error is built before the ROLLBACK, which would replace the connection's message. The
      // rollback itself is needed to give up the write lock.
      KnowledgeError error = Internal("claim select", db_);
      Exec(db_, kept, Sql::kRollback);
      return Result::Fail(std::move(error));
    }
    if (rc != SQLITE_ROW) {
      // The select is still in scope here, so it is released by hand before the COMMIT. Nothing
      // was written, and the COMMIT only ends the transaction; a lock met there still counts as an
      // empty answer.
      select.Release();
      KnowledgeError error;
      const int commit_rc = Commit(db_, kept, "claim commit", error);
      if (commit_rc != SQLITE_DONE && !Locked(commit_rc)) return Result::Fail(std::move(error));
      return Result::Ok(FabricQueueJob());
    }
    job = ReadJob(select.get());
  }
  // Each claim gets a fresh token. If a job expires, is queued again and is claimed by another
  // replica, the first holder's token no longer matches, so its late marks leave the new claim
  // alone.
  const std::string token = NewId("lease");
  int changed = 0;
  bool done = false;
  {
    Statement update(db_, kept, Sql::kClaimUpdate);
    const int rc = update.ok() ? update.Start([&](Statement& s) {
      s.Text(1, replica_id);
      s.Text(2, token);
      s.Int(3, now);
      s.Int(4, now);
      s.Text(5, job.id);
    })
                               : SQLITE_ERROR;
    if (!update.ok()) {
      KnowledgeError error = Internal("claim update prepare", db_);
      Exec(db_, kept, Sql::kRollback);
      return Result::Fail(std::move(error));
    }
    done = rc == SQLITE_DONE;
    changed = sqlite3_changes(db_);
  }
  // Exactly one changed row proves that the job was still queued when the update ran. The count is
  // tested only together with `done`, since a failed update does not set it.
  if (done && changed == 1) {
    // A claim that is not committed is no claim: the job stays queued, and
    // a file held by a reader, like one held by a writer, gives no claim
    // this time.
    KnowledgeError error;
    const int rc = Commit(db_, kept, "claim commit", error);
    if (Locked(rc)) return Result::Ok(FabricQueueJob());
    if (rc != SQLITE_DONE) return Result::Fail(std::move(error));
    // The job was read before the update and still says "queued", so the fields written by
    // kClaimUpdate are repeated here. The 0.05 must stay equal to the one in that SQL text.
    job.phase = "claimed";
    job.replica_id = replica_id;
    job.claim_token = token;
    job.claimed_at_ms = now;
    job.updated_at_ms = now;
    job.progress = 0.05;
    return Result::Ok(std::move(job));
  }
  Exec(db_, kept, Sql::kRollback);
  // The other fields still hold the selected row; the cleared id is what tells the caller that
  // there is no claim.
  job.id.clear();
  return Result::Ok(std::move(job));
}

// Moves the job to running with progress 0.2. claimed_at_ms is left as it is, so the lease still
// counts from the claim or the last renewal, not from this call.
KnowledgeStatusOr<void> FabricIngestQueue::MarkRunning(const std::string& job_id,
                                                       const std::string& token) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return RunMark(db_, statements_->kept, Sql::kMarkRunning, "mark running", "mark running step",
                 [&](Statement& stmt, int64_t now) {
                   stmt.Int(1, now);
                   stmt.Text(2, job_id);
                   stmt.Text(3, token);
                 });
}

// Moves claimed_at_ms forward, the time that ReapExpired compares with its cutoff, so a long job
// has to call this before the cutoff passes its last renewal. False means that the job no longer
// has this token or is no longer claimed or running.
KnowledgeStatusOr<bool> FabricIngestQueue::RenewLease(const std::string& job_id,
                                                      const std::string& token) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  KnowledgeStatusOr<void> renewed = RunMark(db_, statements_->kept, Sql::kRenewLease, "renew lease",
                                            "renew lease step", [&](Statement& stmt, int64_t now) {
                                              stmt.Int(1, now);
                                              stmt.Int(2, now);
                                              stmt.Text(3, job_id);
                                              stmt.Text(4, token);
                                            });
  if (!renewed.ok()) return KnowledgeStatusOr<bool>::Fail(std::move(renewed.error));
  // The count is read under the same lock as the update, so no other statement of this connection
  // can come between them. SQLite counts matched rows, so a renewal within the same millisecond
  // still gives 1.
  return KnowledgeStatusOr<bool>::Ok(sqlite3_changes(db_) == 1);
}

// The update also empties the error text. This matters for a slow holder whose job was abandoned
// meanwhile: the row is failed but keeps its token, so this call turns it into succeeded and
// removes the abandonment message.
KnowledgeStatusOr<void> FabricIngestQueue::MarkSucceeded(const std::string& job_id,
                                                         const std::string& token,
                                                         const std::string& document_id,
                                                         int32_t chunk_count) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return RunMark(db_, statements_->kept, Sql::kMarkSucceeded, "mark succeeded",
                 "mark succeeded step", [&](Statement& stmt, int64_t now) {
                   stmt.Text(1, document_id);
                   stmt.Int(2, chunk_count);
                   stmt.Int(3, now);
                   stmt.Text(4, job_id);
                   stmt.Text(5, token);
                 });
}

// Matches by id and token whatever the phase, so a slow holder of an abandoned job can replace the
// general message with its own error.
KnowledgeStatusOr<void> FabricIngestQueue::MarkFailed(const std::string& job_id,
                                                      const std::string& token,
                                                      const std::string& error) {
  std::lock_guard<std::mutex> lock(QueueMutex());
  return RunMark(db_, statements_->kept, Sql::kMarkFailed, "mark failed", "mark failed step",
                 [&](Statement& stmt, int64_t now) {
                   stmt.Text(1, error);
                   stmt.Int(2, now);
                   stmt.Text(3, job_id);
                   stmt.Text(4, token);
                 });
}

// Handles expired leases in two updates: jobs that have used all their attempts fail, the rest
// return to the queue with their token erased. Attempts are counted when a job is claimed, so a
// replica that dies without a word still uses one up.
KnowledgeStatusOr<int32_t> FabricIngestQueue::ReapExpired(int64_t cutoff_ms) {
  using Result = KnowledgeStatusOr<int32_t>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  KeptStatements& kept = statements_->kept;
  const int64_t now = NowMs();
  {
    Statement abandon(db_, kept, Sql::kAbandon);
    if (abandon.ok()) {
      abandon.Start([&](Statement& s) {
        s.Text(1, kFabricAbandonedMessage);
        s.Int(2, now);
        s.Int(3, cutoff_ms);
        s.Int(4, kFabricMaxLeaseAttempts);
      });
    }
    if (!abandon.ok()) return Result::Fail(Internal("reap", db_));
  }
  Statement reap(db_, kept, Sql::kReap);
  if (reap.ok()) {
    reap.Start([&](Statement& s) {
      s.Int(1, now);
      s.Int(2, cutoff_ms);
      s.Int(3, kFabricMaxLeaseAttempts);
    });
  }
  if (!reap.ok()) return Result::Fail(Internal("reap", db_));
  // The count covers the jobs put back in the queue. Those failed by the first update are not
  // included.
  return Result::Ok(static_cast<int32_t>(sqlite3_changes(db_)));
}

KnowledgeStatusOr<FabricQueueJob> FabricIngestQueue::Get(const std::string& job_id) const {
  using Result = KnowledgeStatusOr<FabricQueueJob>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  // A const read still prepares and resets the shared kept statements, so it needs the mutex as
  // much as a write does.
  Statement stmt(db_, statements_->kept, Sql::kGet);
  const int rc = stmt.ok() ? stmt.Start([&](Statement& s) { s.Text(1, job_id); }) : SQLITE_ERROR;
  if (!stmt.ok()) return Result::Fail(Internal("get", db_));
  if (rc != SQLITE_ROW) {
    return Result::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kNotFound, "fabric job not found"));
  }
  // The row is copied while the statement still stands on it; the reset comes when `stmt` goes out
  // of scope.
  return Result::Ok(ReadJob(stmt.get()));
}

KnowledgeStatusOr<FabricQueueStats> FabricIngestQueue::Stats() const {
  using Result = KnowledgeStatusOr<FabricQueueStats>;
  std::lock_guard<std::mutex> lock(QueueMutex());
  Statement stmt(db_, statements_->kept, Sql::kStats);
  int rc = stmt.ok() ? stmt.Start([](Statement&) {}) : SQLITE_ERROR;
  if (!stmt.ok()) return Result::Fail(Internal("stats", db_));
  FabricQueueStats stats;
  // GROUP BY gives no row for a phase without jobs, so that count keeps its initial value. With
  // three queued jobs and one failed, the loop runs twice and sets those two fields; a phase with
  // another name is passed over.
  for (; rc == SQLITE_ROW; rc = stmt.Step()) {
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
