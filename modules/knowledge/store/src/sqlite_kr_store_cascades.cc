// SqliteKrStore: the two cascading deletes, each one write transaction taken
// with BEGIN IMMEDIATE. Any failure after BEGIN rolls the whole cascade back,
// including a failing full-text lookup or delete: reporting success while the
// removed text stayed searchable would be wrong.
#include <sqlite3.h>

#include <thread>

#include "sqlite_stmt.h"
#include "store_errors.h"
#include "store_texts.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {

namespace {

using sqlite::MakeError;
using sqlite::Stmt;

// Lock waits of the two cascades, set before each begins, because BEGIN IMMEDIATE is where a
// cascade waits for another writer.
constexpr int kDocumentCascadeBusyMs = 5000;
constexpr int kBaseCascadeBusyMs = 15000;

constexpr const char* kDocumentCascadeTag = "DeleteDocumentCascade";
constexpr const char* kBaseCascadeTag = "DeleteKnowledgeBaseCascade";

// Runs before the deletes, since the rows that tie these ids to the document or base are gone
// afterwards. No match gives an empty list.
std::vector<std::string> CollectIds(sqlite3* db, const char* sql, const std::string& key) {
  std::vector<std::string> ids;
  Stmt stmt(db, sql);
  if (!stmt.ok()) return ids;
  stmt.Text(1, key);
  while (stmt.Step() == SQLITE_ROW) {
    if (!stmt.ColumnIsNull(0)) ids.push_back(stmt.ColumnText(0));
  }
  return ids;
}

// The embedding table has no document or base column, so its rows can be reached only through
// chunk ids collected earlier. An empty list does nothing.
void DeleteEmbeddings(sqlite3* db, const std::vector<std::string>& chunk_ids) {
  // Embeddings are keyed by chunk and hold no references, so a failure here
  // cannot leave another row dangling; the chunk deletes below still decide.
  for (const auto& chunk_id : chunk_ids) {
    Stmt stmt(db, "DELETE FROM embedding WHERE chunk_id=?");
    stmt.Text(1, chunk_id);
    stmt.Run();
  }
}

// Runs each statement bound with `key`; the first failure's SQLite message.
bool RunDeletes(sqlite3* db, const std::vector<const char*>& statements, const std::string& key,
                std::string* error) {
  // Runs in the order given and stops at the first failure, leaving the rollback to the caller.
  // Each statement must have exactly one parameter. A DELETE that matches no row also ends with
  // SQLITE_DONE and counts as success.
  for (const char* sql : statements) {
    Stmt stmt(db, sql);
    stmt.Text(1, key);
    if (!stmt.ok() || stmt.Step() != SQLITE_DONE) {
      *error = sqlite::ErrorMessage(db);
      return false;
    }
  }
  return true;
}

// Inside a unit of RunInTransaction a cascade is a savepoint of that unit:
// SQLite refuses a BEGIN within a transaction.
constexpr const char* kCascadeSavepoint = "SAVEPOINT kr_cascade";
// RELEASE folds the cascade into the surrounding unit; its changes become permanent only when that
// unit commits.
constexpr const char* kCascadeRelease = "RELEASE kr_cascade";
// ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE must follow to remove
// it. What the unit did before the cascade stays.
constexpr const char* kCascadeRollback = "ROLLBACK TO kr_cascade; RELEASE kr_cascade";

// IMMEDIATE takes the write lock at once, so a cascade does not get halfway and then find another
// writer in its way. On failure nothing has begun, so callers return without FailCascade.
KnowledgeStatusOr<void> BeginImmediate(sqlite3* db, bool in_unit) {
  if (sqlite3_exec(db, in_unit ? kCascadeSavepoint : "BEGIN IMMEDIATE", nullptr, nullptr,
                   nullptr) == SQLITE_OK) {
    return sqlite::Success();
  }
  const char* message = sqlite3_errmsg(db);
  return sqlite::Failure<void>(
      MakeError(KnowledgeErrorCode::kInternal, message != nullptr ? message : "BEGIN failed"));
}

}  // namespace

// A default thread id means that no unit is running. Unlike Reader, this does not ask whether the
// unit belongs to the calling thread.
bool SqliteKrStore::InUnit() const { return transaction_thread_.load() != std::thread::id(); }

// Takes the message by value because the rollback on the same connection can overwrite SQLite's
// error text. With a tag the result reads "DeleteDocumentCascade: <message>"; a null tag leaves
// the message bare.
KnowledgeStatusOr<void> SqliteKrStore::FailCascade(const char* tag, std::string message) {
  sqlite3_exec(db_, InUnit() ? kCascadeRollback : "ROLLBACK", nullptr, nullptr, nullptr);
  std::string text = tag == nullptr ? std::move(message) : std::string(tag) + ": " + message;
  return sqlite::Failure<void>(MakeError(KnowledgeErrorCode::kInternal, std::move(text)));
}

// The column name is spliced into the SQL, so it must be a fixed name from the code; only the
// values are bound. Matches are appended to rowids, and an empty list of values succeeds without
// adding any. Gathering rowids first keeps the later deletes from changing the index while it is
// being read.
bool SqliteKrStore::CollectFtsRowids(const char* column, const std::vector<std::string>& values,
                                     std::vector<int64_t>* rowids) const {
  const std::string sql = std::string("SELECT rowid FROM chunk_fts WHERE ") + column + "=?";
  for (const auto& value : values) {
    Stmt stmt(db_, sql);
    if (!stmt.ok()) return false;
    stmt.Text(1, value);
    int rc = stmt.Step();
    while (rc == SQLITE_ROW) {
      rowids->push_back(stmt.ColumnInt64(0));
      rc = stmt.Step();
    }
    // The loop also ends on an error, and only SQLITE_DONE proves that the list is complete.
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

bool SqliteKrStore::DeleteFtsRowids(const std::vector<int64_t>& rowids) {
  for (int64_t rowid : rowids) {
    Stmt stmt(db_, "DELETE FROM chunk_fts WHERE rowid=?");
    stmt.Int64(1, rowid);
    if (!stmt.ok() || stmt.Step() != SQLITE_DONE) return false;
  }
  return true;
}

// Deletes dependent rows before the document, then its full-text rows, all in one transaction or
// savepoint. An empty id is refused, while an id that matches nothing succeeds.
KnowledgeStatusOr<void> SqliteKrStore::DeleteDocumentCascade(const std::string& document_id) {
  ondrik::RecursiveMutexLock lock(mu_);
  if (db_ == nullptr || document_id.empty()) {
    return sqlite::Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, "document_id required"));
  }
  sqlite3_busy_timeout(db_, kDocumentCascadeBusyMs);
  const auto chunk_ids = CollectIds(db_, "SELECT id FROM chunk WHERE document_id=?", document_id);

  auto begun = BeginImmediate(db_, InUnit());
  if (!begun.ok()) return begun;

  DeleteEmbeddings(db_, chunk_ids);
  std::string error;
  if (!RunDeletes(db_,
                  {"DELETE FROM knowledge_object WHERE document_id=?",
                   "DELETE FROM chunk WHERE document_id=?", "DELETE FROM document WHERE id=?"},
                  document_id, &error)) {
    return FailCascade(kDocumentCascadeTag, std::move(error));
  }
  {
    // A DELETE that removed nothing reports no error, so the row is looked up again; finding it
    // undoes the cascade.
    Stmt check(db_, "SELECT 1 FROM document WHERE id=? LIMIT 1");
    check.Text(1, document_id);
    if (check.ok() && check.Step() == SQLITE_ROW) {
      return FailCascade(nullptr, "document delete had no effect");
    }
  }

  if (fts_available_.load()) {
    std::vector<int64_t> rowids;
    bool looked_up = CollectFtsRowids("document_id", {document_id}, &rowids);
    // Chunk ids are tried only when the first lookup worked and found nothing. If document "d1"
    // has chunks "c1" and "c2" and the first lookup gives rowids 7 and 8, those two are deleted
    // and the chunk lookup is skipped.
    if (looked_up && rowids.empty()) looked_up = CollectFtsRowids("chunk_id", chunk_ids, &rowids);
    if (!looked_up || !DeleteFtsRowids(rowids)) {
      return FailCascade(kDocumentCascadeTag, sqlite::ErrorMessage(db_));
    }
  }

  if (sqlite3_exec(db_, InUnit() ? kCascadeRelease : "COMMIT", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    // The text belongs to the connection. Passing it on copies it into a string before FailCascade
    // runs its rollback, which also ends a transaction left open by the failed COMMIT.
    const char* message = sqlite3_errmsg(db_);
    return FailCascade(nullptr, message != nullptr ? message : "COMMIT failed");
  }
  return sqlite::Success();
}

// Follows the same course as DeleteDocumentCascade, keyed by the base. Rows of quota_usage stay,
// since they are counted per tenant and day and name no base.
KnowledgeStatusOr<void> SqliteKrStore::DeleteKnowledgeBaseCascade(
    const std::string& knowledge_base_id) {
  ondrik::RecursiveMutexLock lock(mu_);
  if (db_ == nullptr || knowledge_base_id.empty()) {
    return sqlite::Failure<void>(
        MakeError(KnowledgeErrorCode::kInvalidArgument, store_text::kKbIdRequired));
  }
  sqlite3_busy_timeout(db_, kBaseCascadeBusyMs);
  // Needed only for the full-text fallback below; the chunk ids serve the embeddings.
  const auto document_ids =
      CollectIds(db_, "SELECT id FROM document WHERE knowledge_base_id=?", knowledge_base_id);
  const auto chunk_ids =
      CollectIds(db_, "SELECT id FROM chunk WHERE knowledge_base_id=?", knowledge_base_id);

  auto begun = BeginImmediate(db_, InUnit());
  if (!begun.ok()) return begun;

  DeleteEmbeddings(db_, chunk_ids);
  std::string error;
  // Sources go before the base: their foreign key refuses the base's delete.
  if (!RunDeletes(db_,
                  {"DELETE FROM knowledge_object WHERE knowledge_base_id=?",
                   "DELETE FROM chunk WHERE knowledge_base_id=?",
                   "DELETE FROM document WHERE knowledge_base_id=?",
                   "DELETE FROM ingest_job WHERE knowledge_base_id=?",
                   "DELETE FROM acl_grant WHERE knowledge_base_id=?",
                   "DELETE FROM knowledge_source WHERE knowledge_base_id=?",
                   "DELETE FROM sync_state WHERE knowledge_base_id=?",
                   "DELETE FROM knowledge_base WHERE id=?"},
                  knowledge_base_id, &error)) {
    return FailCascade(kBaseCascadeTag, std::move(error));
  }

  if (fts_available_.load()) {
    std::vector<int64_t> rowids;
    bool looked_up = CollectFtsRowids("knowledge_base_id", {knowledge_base_id}, &rowids);
    // Falls back to the documents' ids when no index row carries the base's id. With no documents
    // either, the list stays empty and nothing is deleted from the index.
    if (looked_up && rowids.empty()) {
      looked_up = CollectFtsRowids("document_id", document_ids, &rowids);
    }
    if (!looked_up || !DeleteFtsRowids(rowids)) {
      return FailCascade(kBaseCascadeTag, sqlite::ErrorMessage(db_));
    }
  }

  // Outside a unit, other connections see the whole cascade at once from here on; before this they
  // still read the old rows.
  if (sqlite3_exec(db_, InUnit() ? kCascadeRelease : "COMMIT", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    const char* message = sqlite3_errmsg(db_);
    return FailCascade(nullptr, message != nullptr ? message : "COMMIT failed");
  }
  return sqlite::Success();
}

}  // namespace vexa::modules::knowledge
