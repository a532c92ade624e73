// Statements prepared once per connection and reused: preparing is a large
// part of a short query (FTS5 statements in particular), and a retrieval runs
// the same few statements every time. Used by one thread at a time (the
// connection's owner).
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_STMT_CACHE_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_STMT_CACHE_H_

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace vexa::modules::knowledge::sqlite {

class StmtCache {
 public:
  StmtCache() = default;
  ~StmtCache();
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // Finalises every kept statement (before the connection closes) and takes
  // `db` (null: none) for later statements.
  void Reset(sqlite3* db);

  // The statement for `sql`, kept or freshly prepared; null when it cannot be
  // prepared or there is no connection. The caller owns it until Give.
  sqlite3_stmt* Take(const std::string& sql);
  // Resets `stmt`, clears its bindings and keeps it for the next Take of
  // `sql`. A null `stmt` is ignored; a second one for the same text is
  // finalised.
  void Give(std::string sql, sqlite3_stmt* stmt);

 private:
  // Id lists make statement texts differ by their number of placeholders;
  // past this many texts the cache starts over rather than growing.
  static constexpr std::size_t kMaxKept = 64;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

}  // namespace vexa::modules::knowledge::sqlite

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_STMT_CACHE_H_
