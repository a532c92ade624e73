/*
 * Wraps a prepared statement from binding through stepping to reading columns, and adds helpers
 * for errors, SQL text and library setup. A statement is either owned and finalised on
 * destruction, or borrowed from a StmtCache and given back. The binding methods return the
 * statement so that calls chain, and they do nothing if preparation failed. Step then reports
 * SQLITE_MISUSE, so Run returns false without a separate check.
 */
#include "sqlite_stmt.h"

#include <mutex>
#include <utility>

#include "sqlite_stmt_cache.h"
#include "store_texts.h"

namespace vexa::modules::knowledge::sqlite {

Stmt::Stmt(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return;
  // The length is passed explicitly, so the view needs no terminating zero.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

// Members initialise in declaration order, stmt_ before cached_sql_, so Take reads the text before
// it is moved from.
Stmt::Stmt(StmtCache& cache, std::string sql)
    : stmt_(cache.Take(sql)), cache_(&cache), cached_sql_(std::move(sql)) {}

Stmt::~Stmt() {
  if (cache_ != nullptr) {
    cache_->Give(std::move(cached_sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Stmt& Stmt::Text(int index, std::string_view value) {
  if (stmt_ == nullptr) return *this;
  // A non-null pointer for empty text, so that "" is stored as '' not NULL.
  const char* data = value.empty() ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
  // statement runs.
  sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::Int(int index, int value) {
  if (stmt_ == nullptr) return *this;
  sqlite3_bind_int(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Int64(int index, int64_t value) {
  if (stmt_ == nullptr) return *this;
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Double(int index, double value) {
  if (stmt_ == nullptr) return *this;
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Blob(int index, const void* data, size_t size) {
  if (stmt_ == nullptr) return *this;
  // A zero-length BLOB still needs a non-null pointer to be a BLOB, not NULL.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size, SQLITE_TRANSIENT);
  return *this;
}

int Stmt::Step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

bool Stmt::Run() {
  // Rows are stepped over and dropped, so a statement that returns rows still succeeds once it
  // reaches SQLITE_DONE.
  int rc = Step();
  while (rc == SQLITE_ROW) rc = Step();
  return rc == SQLITE_DONE;
}

std::string Stmt::ColumnText(int index) const {
  const std::string_view bytes = ColumnBytes(index);
  return std::string(bytes);
}

std::optional<std::string> Stmt::ColumnOptionalText(int index) const {
  if (ColumnIsNull(index)) return std::nullopt;
  return ColumnText(index);
}

int Stmt::ColumnInt(int index) const { return sqlite3_column_int(stmt_, index); }

int64_t Stmt::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Stmt::ColumnDouble(int index) const { return sqlite3_column_double(stmt_, index); }

bool Stmt::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// The view points into SQLite's own memory and holds only until the next step, reset or finalise
// of the statement; ColumnText makes a copy that outlives it.
std::string_view Stmt::ColumnBytes(int index) const {
  if (ColumnIsNull(index)) return {};
  // Ask for the pointer first, then its length, as SQLite documents.
  const void* data = sqlite3_column_type(stmt_, index) == SQLITE_BLOB
                         ? sqlite3_column_blob(stmt_, index)
                         : static_cast<const void*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string ErrorMessage(sqlite3* db) {
  if (db == nullptr) return store_text::kNoDb;
  const char* message = sqlite3_errmsg(db);
  return message != nullptr ? message : store_text::kNoDb;
}

bool ExecText(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  // The message is copied here, before sqlite3_free releases it.
  if (error != nullptr) *error = message != nullptr ? message : "exec failed";
  sqlite3_free(message);
  return false;
}

// A count of 3 gives "?,?,?", and 0 gives an empty string.
std::string PlaceholderList(size_t count) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += '?';
  }
  return list;
}

void TurnOffSqliteMemoryStatistics() {
  static std::once_flag once;
  // sqlite3_config is not thread-safe, so call_once keeps concurrent callers of this function from
  // running it together.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace vexa::modules::knowledge::sqlite
