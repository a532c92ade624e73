// Read-only connections of the SQLite store, so that reads run beside each
// other and beside the one write connection. The file is in WAL mode: a read
// sees the last commit made before it began and never waits for the writer.
// Each operation reads in one snapshot (one statement, or one read
// transaction around several), so it stays as atomic as under the one lock.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_READ_POOL_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_READ_POOL_H_

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ondrik/platform/thread_annotations.h"
#include "sqlite_stmt_cache.h"

namespace vexa::modules::knowledge::sqlite {

struct ReadConnection {
  ReadConnection() = default;
  ~ReadConnection();
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;

  sqlite3* db = nullptr;
  StmtCache statements;
};

class ReadPool {
 public:
  ReadPool(std::string path, std::size_t capacity);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Connections to keep: one per core, at least 2 and at most 8 (beyond
  // that, reads of one process gain little and each connection holds its
  // own page cache).
  static std::size_t DefaultCapacity();
  // Whether a database name can have read connections of its own: not an
  // in-memory database (each connection would get another, empty one) and
  // not a URI, whose options a plain read-only open would drop.
  static bool Poolable(const std::string& path);

  // An idle connection, a new one while fewer than the capacity are open, or
  // the next one handed back. Null when a new connection cannot be opened.
  ReadConnection* Acquire();
  void Release(ReadConnection* connection);

 private:
  const std::string path_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<ReadConnection>> all_;
  std::vector<ReadConnection*> idle_;
};

// One operation's connection: a pooled read connection, or, when there is
// none, the write connection with the store lock held for the lease.
class ReadLease {
 public:
  ReadLease(std::shared_ptr<ReadPool> pool, ReadConnection* connection);
  ReadLease(std::unique_lock<ondrik::RecursiveMutex> store_lock, sqlite3* db,
            StmtCache& statements);
  ~ReadLease();
  ReadLease(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ReadLease& operator=(ReadLease&&) = delete;

  sqlite3* db() const { return db_; }
  StmtCache& statements() const { return *statements_; }
  bool pooled() const { return connection_ != nullptr; }

 private:
  std::shared_ptr<ReadPool> pool_;
  ReadConnection* connection_ = nullptr;
  std::unique_lock<ondrik::RecursiveMutex> store_lock_;
  sqlite3* db_ = nullptr;
  StmtCache* statements_ = nullptr;
};

// A read transaction over the lease for an operation of several statements,
// so that all of them see one snapshot. Nothing on the write connection,
// where the store lock already keeps other operations out.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(const ReadLease& lease);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  const ReadLease& lease_;
  bool open_ = false;
};

}  // namespace vexa::modules::knowledge::sqlite

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_SQLITE_READ_POOL_H_
