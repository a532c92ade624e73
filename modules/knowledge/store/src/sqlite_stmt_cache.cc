/*
 * Keeps idle prepared statements by their SQL text: Take moves one out or prepares it, Give cleans
 * it and puts it back, and Reset finalises those kept.
 */
#include "sqlite_stmt_cache.h"

#include <utility>

namespace vexa::modules::knowledge::sqlite {

StmtCache::~StmtCache() { Reset(nullptr); }

void StmtCache::Reset(sqlite3* db) {
  for (auto& entry : kept_) sqlite3_finalize(entry.second);
  kept_.clear();
  db_ = db;
}

sqlite3_stmt* StmtCache::Take(const std::string& sql) {
  auto found = kept_.find(sql);
  if (found != kept_.end()) {
    sqlite3_stmt* stmt = found->second;
    // A statement in use is not in the map, so a nested Take of the same text prepares a second
    // one instead of disturbing the first.
    kept_.erase(found);
    return stmt;
  }
  if (db_ == nullptr) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

void StmtCache::Give(std::string sql, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // A statement of another connection (the cache was reset while it was
  // out) is not kept.
  if (sqlite3_db_handle(stmt) != db_) {
    sqlite3_finalize(stmt);
    return;
  }
  // With 64 kept, all are finalised and this one, still outside the map, starts the new set.
  if (kept_.size() >= kMaxKept) Reset(db_);
  auto [slot, inserted] = kept_.emplace(std::move(sql), stmt);
  if (!inserted) sqlite3_finalize(stmt);
  (void)slot;
}

}  // namespace vexa::modules::knowledge::sqlite
