// A prepared SQLite statement that finalises itself, with the binding and
// column helpers the SQLite store uses. Text is always bound and read with
// its exact byte length, so embedded zero bytes survive both ways; NULL
// columns read as empty text, 0 or 0.0.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_STMT_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_STMT_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::modules::knowledge::sqlite {

class StmtCache;

class Stmt {
 public:
  // Prepares `sql` on `db`; a null `db` gives a statement that is not ok.
  Stmt(sqlite3* db, std::string_view sql);
  // Borrows the cache's statement for `sql` (prepared on first use of the
  // connection) and hands it back, reset, when destroyed.
  Stmt(StmtCache& cache, std::string sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }

  // Parameters are numbered from 1, as in SQLite.
  Stmt& Text(int index, std::string_view value);
  Stmt& Int(int index, int value);
  Stmt& Int64(int index, int64_t value);
  Stmt& Double(int index, double value);
  Stmt& Blob(int index, const void* data, size_t size);

  // One step: SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Steps until the statement completes; true when it did.
  bool Run();

  // Columns are numbered from 0. NULL reads as empty, 0 or 0.0.
  std::string ColumnText(int index) const;
  std::optional<std::string> ColumnOptionalText(int index) const;
  int ColumnInt(int index) const;
  int64_t ColumnInt64(int index) const;
  double ColumnDouble(int index) const;
  bool ColumnIsNull(int index) const;
  // The column's bytes (BLOB or text); empty for NULL.
  std::string_view ColumnBytes(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  StmtCache* cache_ = nullptr;
  std::string cached_sql_;
};

// The connection's last error message, or "no db" without a connection.
std::string ErrorMessage(sqlite3* db);

// Runs a text of one or more statements; on failure fills `error` with
// SQLite's message (or "exec failed") and returns false.
bool ExecText(sqlite3* db, const char* sql, std::string* error);

// The inside of an IN clause for `count` bound parameters: "?,?,...,?".
// Id lists are bound, never spliced, so no id can change a statement.
std::string PlaceholderList(size_t count);

// Turns off SQLite's memory statistics for the process, once, if SQLite has
// not started yet (afterwards the library refuses the change and nothing
// happens). Every allocation of every connection updates those statistics
// under one process-wide lock, which is where parallel readers queued;
// nothing of ours reads them (no soft heap limit, no memory-used figures).
void TurnOffSqliteMemoryStatistics();

}  // namespace vexa::modules::knowledge::sqlite

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_STMT_H_
