// Raw SQLite access to a store's database file, for fixtures the store cannot
// write itself (legacy tables, NULL columns, fault triggers) and for checking
// what the store wrote.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_TESTS_SQLITE_TEST_UTIL_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_TESTS_SQLITE_TEST_UTIL_H_

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vexa::modules::knowledge::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs statements; returns SQLite's error message, empty on success.
  std::string Exec(const std::string& sql);
  // The first column of the first row as text ("" for none or NULL).
  std::string Text(const std::string& sql);
  int64_t Int(const std::string& sql);
  int64_t Count(const std::string& table);
  bool HasTable(const std::string& name);
  // Every row of every table the store keeps (and chunk_fts when present),
  // one line per row, for comparing a database before and after a failure.
  std::string Snapshot();

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The eleven tables of the store.
const std::vector<std::string>& StoreTables();

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_TESTS_SQLITE_TEST_UTIL_H_
