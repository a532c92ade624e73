/*
 * Lends SQLite connections to read operations. Acquire hands one out, a ReadLease carries it
 * together with its statement cache, and the lease's destructor returns it through Release, which
 * wakes one waiting thread. The lists of open and idle connections are shared between threads and
 * guarded by mu_. A ReadSnapshot keeps a reference to its lease, so it must be destroyed before
 * the lease is.
 */
#include "sqlite_read_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "sqlite_stmt.h"

namespace vexa::modules::knowledge::sqlite {

namespace {

constexpr int kReadBusyTimeoutMs = 15000;
constexpr std::size_t kMinReaders = 2;
constexpr std::size_t kMaxReaders = 8;

}  // namespace

ReadConnection::~ReadConnection() {
  // Members are destroyed only after this body, so without the reset the close would meet live
  // statements and be deferred.
  statements.Reset(nullptr);
  if (db != nullptr) sqlite3_close_v2(db);
}

ReadPool::ReadPool(std::string path, std::size_t capacity)
    : path_(std::move(path)), capacity_(std::max<std::size_t>(1, capacity)) {}

std::size_t ReadPool::DefaultCapacity() {
  const std::size_t cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which becomes 2 here; 16 cores
  // become 8.
  return std::clamp(cores, kMinReaders, kMaxReaders);
}

bool ReadPool::Poolable(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

ReadConnection* ReadPool::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      ReadConnection* connection = idle_.back();
      idle_.pop_back();
      return connection;
    }
    if (all_.size() < capacity_) break;
    // The wait gives up mu_ while asleep. The loop then checks again, because another thread may
    // have taken the returned connection first.
    returned_.wait(lock);
  }
  auto connection = std::make_unique<ReadConnection>();
  // One thread at a time uses a leased connection, so it needs no lock of its
  // own inside SQLite.
  if (sqlite3_open_v2(path_.c_str(), &connection->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return nullptr;  // the destructor closes what the failed open left
  }
  sqlite3_busy_timeout(connection->db, kReadBusyTimeoutMs);
  connection->statements.Reset(connection->db);
  // Only an opened connection is counted, so a failed open uses up no capacity.
  all_.push_back(std::move(connection));
  return all_.back().get();
}

void ReadPool::Release(ReadConnection* connection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(connection);
  }
  returned_.notify_one();
}

ReadLease::ReadLease(std::shared_ptr<ReadPool> pool, ReadConnection* connection)
    : pool_(std::move(pool)),
      connection_(connection),
      db_(connection->db),
      statements_(&connection->statements) {}

ReadLease::ReadLease(std::unique_lock<ondrik::RecursiveMutex> store_lock, sqlite3* db,
                     StmtCache& statements)
    : store_lock_(std::move(store_lock)), db_(db), statements_(&statements) {}

ReadLease::ReadLease(ReadLease&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::exchange(other.connection_, nullptr)),
      store_lock_(std::move(other.store_lock_)),
      db_(other.db_),
      statements_(other.statements_) {}

ReadLease::~ReadLease() {
  if (connection_ != nullptr) pool_->Release(connection_);
}

ReadSnapshot::ReadSnapshot(const ReadLease& lease) : lease_(lease) {
  if (!lease_.pooled()) return;
  // A plain BEGIN is deferred: the first read after it fixes the snapshot.
  Stmt begin(lease_.statements(), "BEGIN");
  open_ = begin.Run();
}

ReadSnapshot::~ReadSnapshot() {
  if (!open_) return;
  Stmt commit(lease_.statements(), "COMMIT");
  // A transaction left open would go back to the pool with the connection.
  if (!commit.Run()) sqlite3_exec(lease_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace vexa::modules::knowledge::sqlite
