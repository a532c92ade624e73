// An ingesting process killed at random moments, on the SQLite store: the
// shared rounds (ingest_crash_rounds.h), and after each kill the database
// file and its full-text index are intact and chunk and full-text rows agree.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ingest_crash_rounds.h"
#include "runtime_test_support.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;

// A look at the store, apart from the runtime.
class Db {
 public:
  explicit Db(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The rows of `sql`, each as its columns' texts.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  std::string One(const std::string& sql) const {
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(IngestCrashTest, KilledIngestsLeaveNoGhosts) {
  testing::ScratchFolder scratch;
  const fs::path file = scratch.path() / "kb" / "edge.sqlite";
  testing::CrashRoundsStore store;
  store.config = [](const fs::path& data_dir) {
    KnowledgeRuntimeConfig config;
    config.data_dir = data_dir.string();
    return config;
  };
  store.rows = [&](const std::string& sql) { return Db(file).Rows(sql); };
  store.check_store = [&](const fs::path&) {
    Db db(file);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.Exec("INSERT INTO chunk_fts(chunk_fts, rank) VALUES('integrity-check', 1)"),
              SQLITE_OK);
    // Chunk and full-text rows agree for every indexed document. The
    // full-text rows are counted in one pass: the full-text table has no
    // index on the document, and a look-up per document scans it whole.
    EXPECT_EQ(db.One("WITH f AS (SELECT document_id, COUNT(*) AS n FROM chunk_fts "
                     "GROUP BY document_id), "
                     "c AS (SELECT document_id, COUNT(*) AS n FROM chunk GROUP BY document_id) "
                     "SELECT COUNT(*) FROM document d "
                     "LEFT JOIN c ON c.document_id=d.id LEFT JOIN f ON f.document_id=d.id "
                     "WHERE d.status='indexed' AND COALESCE(c.n, 0) != COALESCE(f.n, 0)"),
              "0");
  };
  const int ghosts_seen =
      testing::RunIngestCrashRounds(store, testing::CrashRoundsPlan{}, scratch.path());
  // The kills must have hit ingests in flight some of the time.
  RecordProperty("unfinished_documents_seen", ghosts_seen);
  std::printf("unfinished documents seen after kills: %d\n", ghosts_seen);
}

}  // namespace
}  // namespace vexa::modules::knowledge
