// SqliteKrStore: connection, schema and migrations.
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "sqlite_columns.h"
#include "sqlite_read_pool.h"
#include "sqlite_stmt.h"
#include "sqlite_stmt_cache.h"
#include "store_errors.h"
#include "store_texts.h"

namespace vexa::modules::knowledge {

namespace {

using sqlite::MakeError;
using sqlite::Stmt;

// How long a statement on the write connection keeps retrying while another connection holds the
// lock it needs, before it fails with SQLITE_BUSY. Open sets it anew because the timeout belongs
// to a connection, not to the file.
constexpr int kDefaultBusyTimeoutMs = 15000;

// Every table and index the store needs, each created only when missing. The
// seed rows of kr_meta are inserted only when their key is missing. The
// tables of the stored records are defined by their column lists.
const std::string& SchemaSql() {
  // Built once per process. CreateTableSql ends without a semicolon, so each of its results needs
  // the ";" added here or it would run into the next statement. It also leaves out the columns
  // marked as added later, so an index in this text must not name one: on a new file that column
  // does not exist until EnsureSchema has run its ALTER TABLE statements.
  static const std::string sql =
      std::string(
          "CREATE TABLE IF NOT EXISTS kr_meta (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
          "INSERT OR IGNORE INTO kr_meta(key,value) VALUES ('schema_version','1');"
          "INSERT OR IGNORE INTO kr_meta(key,value) VALUES ('abi_version','1');") +
      sqlite::CreateTableSql<KrKnowledgeBaseColumns>() + ";" +
      std::string("CREATE INDEX IF NOT EXISTS idx_kb_tenant ON knowledge_base(tenant_id);") +
      sqlite::CreateTableSql<KrKnowledgeSourceColumns>() + ";" +
      sqlite::CreateTableSql<KrDocumentColumns>() + ";" +
      std::string(
          "CREATE INDEX IF NOT EXISTS idx_doc_tenant_kb ON document(tenant_id,knowledge_base_id);"
          "CREATE INDEX IF NOT EXISTS idx_doc_hash ON document(tenant_id,content_hash);"
          "CREATE TABLE IF NOT EXISTS chunk ("
          "id TEXT PRIMARY KEY,"
          "document_id TEXT NOT NULL,"
          "knowledge_base_id TEXT NOT NULL,"
          "tenant_id TEXT NOT NULL,"
          "ordinal INTEGER NOT NULL,"
          "text TEXT NOT NULL,"
          "token_est INTEGER,"
          "metadata_json TEXT);"
          "CREATE INDEX IF NOT EXISTS idx_chunk_doc ON chunk(document_id);"
          "CREATE TABLE IF NOT EXISTS knowledge_object ("
          "id TEXT PRIMARY KEY,"
          "knowledge_base_id TEXT NOT NULL,"
          "source_id TEXT NOT NULL,"
          "tenant_id TEXT NOT NULL,"
          "type TEXT NOT NULL DEFAULT 'passage',"
          "title TEXT,"
          "text TEXT NOT NULL,"
          "document_id TEXT,"
          "chunk_id TEXT,"
          "revision INTEGER NOT NULL DEFAULT 1,"
          "quality_score REAL,"
          "metadata_json TEXT,"
          "created_at_ms INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS idx_ko_kb ON knowledge_object(tenant_id,knowledge_base_id);"
          // Retrieval looks up the object of every full-text hit by its chunk.
          "CREATE INDEX IF NOT EXISTS idx_ko_chunk ON knowledge_object(chunk_id);"
          "CREATE TABLE IF NOT EXISTS embedding ("
          "chunk_id TEXT PRIMARY KEY,"
          "knowledge_object_id TEXT,"
          "model_id TEXT NOT NULL,"
          "dim INTEGER NOT NULL,"
          "vector BLOB NOT NULL,"
          "created_at_ms INTEGER NOT NULL);") +
      sqlite::CreateTableSql<KrIngestJobColumns>() + ";" +
      std::string(
          "CREATE TABLE IF NOT EXISTS acl_grant ("
          "id TEXT PRIMARY KEY,"
          "tenant_id TEXT NOT NULL,"
          "knowledge_base_id TEXT NOT NULL,"
          "principal_type TEXT NOT NULL,"
          "principal_id TEXT NOT NULL,"
          "permission TEXT NOT NULL);"
          "CREATE INDEX IF NOT EXISTS idx_acl_kb ON acl_grant(knowledge_base_id,tenant_id);"
          "CREATE TABLE IF NOT EXISTS quota_usage ("
          "tenant_id TEXT NOT NULL,"
          "day_yyyymmdd TEXT NOT NULL,"
          "retrieves INTEGER NOT NULL DEFAULT 0,"
          "ingests INTEGER NOT NULL DEFAULT 0,"
          "embed_tokens INTEGER NOT NULL DEFAULT 0,"
          "PRIMARY KEY (tenant_id,day_yyyymmdd));");
  return sql;
}

// A throw-away trigram table: fails where FTS5 or its trigram tokenizer is
// missing.
constexpr const char* kFtsProbeSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS kr_fts5_probe USING fts5(x, tokenize='trigram');"
    "DROP TABLE IF EXISTS kr_fts5_probe;";

// Must define the same columns and tokenizer as kRebuildFtsSql. IF NOT EXISTS leaves an existing
// table as it is, even one with another tokenizer, which is why EnsureFullText also reads the
// marker in kr_meta.
constexpr const char* kCreateFtsIfMissingSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunk_fts USING fts5(text, chunk_id UNINDEXED, "
    "document_id UNINDEXED, knowledge_base_id UNINDEXED, tenant_id UNINDEXED, "
    "tokenize = 'trigram');";

// Drop, recreate, refill from `chunk` and mark, run as one transaction so that
// a failure leaves the old index and marker for the next start to retry.
constexpr const char* kRebuildFtsSql =
    "DROP TABLE IF EXISTS chunk_fts;"
    "CREATE VIRTUAL TABLE chunk_fts USING fts5(text, chunk_id UNINDEXED, "
    "document_id UNINDEXED, knowledge_base_id UNINDEXED, tenant_id UNINDEXED, "
    "tokenize = 'trigram');"
    "INSERT INTO chunk_fts(text,chunk_id,document_id,knowledge_base_id,tenant_id) "
    "SELECT text,id,document_id,knowledge_base_id,tenant_id FROM chunk;"
    "INSERT OR REPLACE INTO kr_meta(key,value) VALUES ('fts_tokenizer','trigram');";

// Serials for ContentVersion, unique in the process: a store reopened (on
// the same or another file) never repeats an earlier token, even when a new
// store takes the address of a destroyed one.
uint64_t NextOpenSerial() {
  // Atomic because stores share it while each locks only its own mutex. The first serial is 1, so
  // 0 stays free for a closed store.
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

}  // namespace

SqliteKrStore::SqliteKrStore() : statements_(std::make_unique<sqlite::StmtCache>()) {
  sqlite::TurnOffSqliteMemoryStatistics();
}

// Takes the lock because CloseLocked expects mu_ to be held.
SqliteKrStore::~SqliteKrStore() {
  ondrik::RecursiveMutexLock lock(mu_);
  CloseLocked();
}

// Needs mu_ held; a second call finds db_ null and changes nothing. Readers go first, under their
// own mutex, since Reader copies the pool pointer without taking mu_. A pool that a reader has
// already copied lives on until that reader lets go of it.
void SqliteKrStore::CloseLocked() {
  {
    ondrik::MutexLock readers_lock(readers_mu_);
    readers_.reset();
  }
  if (db_ == nullptr) return;
  // The statement cache lets go of the connection before it is closed: sqlite3_close_v2 keeps a
  // connection alive as long as it has unfinalized statements.
  statements_->Reset(nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  open_serial_ = 0;
}

// Closes whatever was open first, so a failed Open leaves the store closed and not on its previous
// file. The schema is not touched here; EnsureSchema does that afterwards.
KnowledgeStatusOr<void> SqliteKrStore::Open(const std::string& path) {
  ondrik::RecursiveMutexLock lock(mu_);
  CloseLocked();
  // SQLite takes a C string: a path with a zero byte would silently name
  // another file.
  if (path.find('\0') != std::string::npos) {
    return sqlite::Failure<void>(
        MakeError(KnowledgeErrorCode::kInternal, "sqlite3_open: path contains a zero byte"));
  }
  sqlite3* db = nullptr;
  // SQLite usually hands back a handle even when opening fails. The error text is read from it
  // first, and then it must still be closed.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    auto failure = sqlite::DbFailure<void>("sqlite3_open", db);
    sqlite3_close_v2(db);
    return failure;
  }
  sqlite::ExecText(db, "PRAGMA journal_mode=WAL;", nullptr);
  // SQLite keeps this setting per connection, so it has to be repeated at each Open.
  sqlite::ExecText(db, "PRAGMA foreign_keys=ON;", nullptr);
  sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs);
  db_ = db;
  statements_->Reset(db_);
  // Without a pool readers_ stays null and Reader falls back to the write connection.
  if (sqlite::ReadPool::Poolable(path)) {
    ondrik::MutexLock readers_lock(readers_mu_);
    readers_ = std::make_shared<sqlite::ReadPool>(path, sqlite::ReadPool::DefaultCapacity());
  }
  open_serial_ = NextOpenSerial();
  // SQLite's change counter starts at zero on a new connection, so the amount ContentVersion
  // subtracts from it must start over too.
  quota_changes_ = 0;
  return sqlite::Success();
}

void SqliteKrStore::Close() {
  ondrik::RecursiveMutexLock lock(mu_);
  CloseLocked();
}

// Neither locks nor checks db_: the caller must hold mu_ and have an open connection.
KnowledgeStatusOr<void> SqliteKrStore::Exec(const char* sql) {
  std::string error;
  if (sqlite::ExecText(db_, sql, &error)) return sqlite::Success();
  return sqlite::Failure<void>(MakeError(KnowledgeErrorCode::kInternal, std::move(error)));
}

// Can be run at every start, since existing tables and rows are kept. A failure of the main schema
// text is returned, whereas missing full-text support only leaves FtsAvailable false.
KnowledgeStatusOr<void> SqliteKrStore::EnsureSchema() {
  ondrik::RecursiveMutexLock lock(mu_);
  if (db_ == nullptr) {
    return sqlite::Failure<void>(
        MakeError(KnowledgeErrorCode::kFailedPrecondition, store_text::kDbNotOpen));
  }
  auto schema = Exec(SchemaSql().c_str());
  if (!schema.ok()) return schema;
  EnsureFullText();
  // Each fails harmlessly where the table already has its newer columns.
  static const std::string add_later = sqlite::AddLaterColumnsSql<KrDocumentColumns>();
  sqlite::ExecText(db_, add_later.c_str(), nullptr);
  static const std::string sync_state = sqlite::CreateTableSql<KrSyncStateColumns>();
  sqlite::ExecText(db_, sync_state.c_str(), nullptr);
  // Schema statements are not counted as row changes.
  open_serial_ = NextOpenSerial();
  return sqlite::Success();
}

// Builds a token of three parts to be compared for equality. With serial 3, data version 2 and 10
// changed rows, 4 of them counted in quota_changes_, it is "3.2.6".
KnowledgeStatusOr<std::string> SqliteKrStore::ContentVersion() const {
  ondrik::RecursiveMutexLock lock(mu_);
  if (db_ == nullptr) {
    return sqlite::Failure<std::string>(
        MakeError(KnowledgeErrorCode::kFailedPrecondition, store_text::kDbNotOpen));
  }
  Stmt stmt(db_, "PRAGMA data_version");
  if (!stmt.ok() || stmt.Step() != SQLITE_ROW) {
    return sqlite::DbFailure<std::string>("ContentVersion", db_);
  }
  // data_version moves when another connection commits but not for this connection's own writes,
  // which the change counter below covers. Its values can be compared only on one connection, so
  // it is read from db_ and not from a pooled reader.
  const int64_t data_version = stmt.ColumnInt64(0);
  const int64_t own_changes = sqlite3_total_changes64(db_) - quota_changes_;
  return sqlite::Success(std::to_string(open_serial_) + "." + std::to_string(data_version) + "." +
                         std::to_string(own_changes));
}

// Needs mu_ held. The flag is cleared first, so each early return leaves full-text search off; it
// turns true only when the index is known to use the trigram tokenizer.
void SqliteKrStore::EnsureFullText() {
  fts_available_.store(false);
  if (!sqlite::ExecText(db_, kFtsProbeSql, nullptr)) return;
  if (!sqlite::ExecText(db_, kCreateFtsIfMissingSql, nullptr)) return;

  // Stands for an index without a marker and forces a rebuild. On a new file the marker is
  // missing, so the rebuild fills from an empty chunk table and writes 'trigram'; the next start
  // finds it and skips the rebuild.
  std::string marker = "unicode61";
  {
    // The inner block ends this statement before the rebuild, because SQLite can refuse to drop a
    // table while a statement on the same connection is still active.
    Stmt read(db_, "SELECT value FROM kr_meta WHERE key='fts_tokenizer'");
    if (read.ok() && read.Step() == SQLITE_ROW && !read.ColumnIsNull(0)) {
      marker = read.ColumnText(0);
    }
  }
  if (marker == "trigram") {
    sqlite::ExecText(db_,
                     "INSERT OR IGNORE INTO kr_meta(key,value) VALUES ('fts_tokenizer','trigram');",
                     nullptr);
    fts_available_.store(true);
    return;
  }
  fts_available_.store(RebuildFullText());
}

// BEGIN IMMEDIATE takes the write lock up front, so a busy database fails before anything is
// dropped. It also fails inside an open transaction, so none may be running here.
bool SqliteKrStore::RebuildFullText() {
  if (!sqlite::ExecText(db_, "BEGIN IMMEDIATE", nullptr)) return false;
  if (!sqlite::ExecText(db_, kRebuildFtsSql, nullptr)) {
    sqlite::ExecText(db_, "ROLLBACK", nullptr);
    return false;
  }
  // A COMMIT that fails, for example on a busy database, can leave the transaction open; without
  // the ROLLBACK the next BEGIN would be refused.
  if (!sqlite::ExecText(db_, "COMMIT", nullptr)) {
    sqlite::ExecText(db_, "ROLLBACK", nullptr);
    return false;
  }
  return true;
}

// Prefers a pooled connection, which needs no mu_ and so does not wait for a writer. The local
// copy of the pool pointer keeps the pool alive if the store is closed meanwhile.
sqlite::ReadLease SqliteKrStore::Reader() const {
  std::shared_ptr<sqlite::ReadPool> pool;
  {
    ondrik::MutexLock readers_lock(readers_mu_);
    pool = readers_;
  }
  // Inside this thread's own transaction the reads must see its uncommitted
  // rows, which only the write connection has.
  const bool own_transaction = transaction_thread_.load() == std::this_thread::get_id();
  if (pool != nullptr && !own_transaction) {
    // Acquire may give null; the read then goes through the write connection.
    if (sqlite::ReadConnection* connection = pool->Acquire()) {
      return sqlite::ReadLease(std::move(pool), connection);
    }
  }
  // The lock moves into the lease, so mu_ stays held for as long as the lease uses the shared
  // connection. The mutex is recursive, so a thread that already holds it can get here. On a
  // closed store the lease receives a null db_.
  std::unique_lock<ondrik::RecursiveMutex> lock(mu_);
  mu_.AssertHeld();
  return sqlite::ReadLease(std::move(lock), db_, *statements_);
}

// Reads an atomic, so callers need no lock.
bool SqliteKrStore::FtsAvailable() const { return fts_available_.load(); }

// The new store has no connection yet: Open comes first, then EnsureSchema.
std::unique_ptr<IKrStore> NewSqliteKrStore() { return std::make_unique<SqliteKrStore>(); }

}  // namespace vexa::modules::knowledge
