// EscapeFtsQuery and its bounded form over any bytes: every expression they
// give is accepted by an FTS5 trigram MATCH (no syntax error).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexa/modules/knowledge/core/text/fts_query.h"

namespace {

// The database is opened on the first call and kept for the life of the process, so inputs share
// one table and no run pays for the setup again. Its two rows, one ASCII and one CJK, give
// expressions something to match.
sqlite3* Db() {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    if (sqlite3_open(":memory:", &opened) != SQLITE_OK) std::abort();
    if (sqlite3_exec(opened,
                     "CREATE VIRTUAL TABLE t USING fts5(text, tokenize='trigram');"
                     "INSERT INTO t(text) VALUES('the harbour ferry timetable'),"
                     "('\xE6\xB8\xAF\xE5\x8F\xA3\xE8\x88\xB9');",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return opened;
  }();
  return db;
}

// Runs the expression to its last row. It is a bound parameter, so FTS5 parses it during the first
// step and not in prepare; a syntax error therefore shows in the step result.
void MustMatch(const std::string& expression) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(Db(), "SELECT rowid FROM t WHERE t MATCH ?", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_bind_text(stmt, 1, expression.data(), static_cast<int>(expression.size()),
                    SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  // The result code is already held in rc, so the statement can be released before the check.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) std::abort();  // a syntax error of the expression
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  MustMatch(vexa::modules::knowledge::EscapeFtsQuery(query));
  bool truncated = false;
  const std::string bounded = vexa::modules::knowledge::EscapeBoundedFtsQuery(query, &truncated);
  // The size limit holds whether or not the query was truncated, and the shortened expression must
  // still parse, which the next call tests.
  if (bounded.size() > vexa::modules::knowledge::kFtsQueryExpressionBytes) std::abort();
  MustMatch(bounded);
  return 0;
}
