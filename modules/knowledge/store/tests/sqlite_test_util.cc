/*
 * Gives a test its own connection to a SQLite file and turns query results into plain strings and
 * integers it can compare. SQL failures come back as values: a message from Exec, an empty string
 * from Text, -1 from Int. Count and HasTable are built on Int, while Snapshot walks the list from
 * StoreTables.
 */
#include "sqlite_test_util.h"

namespace vexa::modules::knowledge::testing {

RawDb::RawDb(const std::filesystem::path& path) {
  sqlite3_open(path.string().c_str(), &db_);
  // Waits up to 15 seconds for another connection's lock instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 15000);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

std::string RawDb::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string error = message != nullptr ? message : "exec failed";
  // SQLite allocated the message, so it is freed here, after the copy.
  sqlite3_free(message);
  return error;
}

std::string RawDb::Text(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // Asked after the text call, so the size is that of the UTF-8 form; it keeps embedded zero
    // bytes.
    const int size = sqlite3_column_bytes(stmt, 0);
    if (text != nullptr)
      value.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  }
  sqlite3_finalize(stmt);
  return value;
}

int64_t RawDb::Int(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // Stays -1 when the query fails or has no row; a NULL column reads as 0.
  int64_t value = -1;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

int64_t RawDb::Count(const std::string& table) { return Int("SELECT COUNT(*) FROM " + table); }

bool RawDb::HasTable(const std::string& name) {
  // A failed query gives -1, which counts as absent.
  return Int("SELECT COUNT(*) FROM sqlite_master WHERE name='" + name + "'") > 0;
}

std::string RawDb::Snapshot() {
  std::vector<std::string> tables = StoreTables();
  if (HasTable("chunk_fts")) tables.push_back("chunk_fts");
  std::string out;
  for (const auto& table : tables) {
    out += "== " + table + "\n";
    sqlite3_stmt* stmt = nullptr;
    // Ordering by rowid makes equal contents give equal text: row 1 holding 'a' and NULL becomes
    // "1|a|NULL|" when rowid is not also a declared column.
    const std::string sql = "SELECT rowid,* FROM " + table + " ORDER BY rowid";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out += "(unreadable)\n";
      // A failed prepare leaves stmt null, so there is nothing to finalize.
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        out += text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                               : std::string("NULL");
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
  }
  return out;
}

const std::vector<std::string>& StoreTables() {
  static const std::vector<std::string> tables = {
      "kr_meta",   "knowledge_base",   "knowledge_source", "document",
      "chunk",     "knowledge_object", "embedding",        "ingest_job",
      "acl_grant", "quota_usage",      "sync_state"};
  return tables;
}

}  // namespace vexa::modules::knowledge::testing
