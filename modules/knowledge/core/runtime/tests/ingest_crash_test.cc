// An ingesting process killed at random moments: after each kill the store
// is intact, every acknowledged ingest is listed and retrievable, retrieval
// shows nothing of a document that is not "indexed", chunk and full-text
// rows agree, and the clean-up leaves no unfinished job and no staged file
// without its document.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ondrik/platform/process.h"
#include "runtime_test_support.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 22;

// A read-only look at the store, apart from the runtime.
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
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

std::unique_ptr<IKnowledgeRuntime> OpenRuntime(const fs::path& data_dir, bool clean_up) {
  KnowledgeRuntimeConfig config;
  config.data_dir = data_dir.string();
  config.ingest_interrupted_after_ms = clean_up ? 1 : 0;
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(16);
  std::unique_ptr<IKnowledgeRuntime> runtime = CreateKnowledgeRuntime(config, std::move(deps));
  EXPECT_TRUE(runtime->EnsureSchema().ok());
  return runtime;
}

// Evidence document ids of a full-text retrieve for `query`.
std::vector<std::string> Retrieve(IKnowledgeRuntime& runtime, const std::string& query) {
  RetrieveRequest request;
  request.principal.tenant_id = "t1";
  request.principal.user_id = "u1";
  request.query = query;
  request.knowledge_base_ids = {"kb_crash"};
  request.strategy = "R0";
  request.top_k = 50;
  std::vector<std::string> ids;
  const KnowledgeStatusOr<RetrieveResponse> response = runtime.Retrieve(request);
  EXPECT_TRUE(response.ok()) << response.error.message;
  for (const Evidence& evidence : response.value.evidence) ids.push_back(evidence.document_id);
  return ids;
}

// "<document id> <title>" lines written by the child; a torn last line is
// left out.
std::map<std::string, std::string> Acknowledged(const fs::path& file) {
  std::map<std::string, std::string> acknowledged;
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream lines(all.substr(0, all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1));
  std::string id;
  std::string title;
  while (lines >> id >> title) acknowledged[id] = title;
  return acknowledged;
}

TEST(IngestCrashTest, KilledIngestsLeaveNoGhosts) {
  testing::ScratchFolder scratch;
  const fs::path data_dir = scratch.path() / "kb";
  const fs::path ack = scratch.path() / "acknowledged.txt";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(150, 900);
  int ghosts_seen = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ondrik::platform::SpawnOptions options;
    options.argv = {KR_INGEST_CRASH_CHILD, data_dir.string(), ack.string(),
                    std::to_string(round)};
    ondrik::platform::SpawnResult child = ondrik::platform::Spawn(options);
    ASSERT_TRUE(child.ok()) << child.error;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_TRUE(child.process.SendSignal(ondrik::platform::Signal::kKill));
    const auto status = child.process.Wait(10000);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->signaled) << "the child ended by itself: " << status->code;

    const std::map<std::string, std::string> acknowledged = Acknowledged(ack);
    {
      Db db(data_dir / "edge.sqlite");
      EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(db.Exec("INSERT INTO chunk_fts(chunk_fts, rank) VALUES('integrity-check', 1)"),
                SQLITE_OK);
      // Chunk and full-text rows agree for every indexed document.
      EXPECT_EQ(db.One("SELECT COUNT(*) FROM document d WHERE d.status='indexed' AND "
                       "(SELECT COUNT(*) FROM chunk c WHERE c.document_id=d.id) != "
                       "(SELECT COUNT(*) FROM chunk_fts f WHERE f.document_id=d.id)"),
                "0");
      const auto unfinished = db.Rows("SELECT id,title FROM document WHERE status!='indexed'");
      ghosts_seen += static_cast<int>(unfinished.size());

      // Before the clean-up: nothing of an unfinished document is evidence.
      std::unique_ptr<IKnowledgeRuntime> runtime = OpenRuntime(data_dir, false);
      for (const auto& row : unfinished) {
        for (const std::string& id : Retrieve(*runtime, row[1])) EXPECT_NE(id, row[0]);
      }
      std::set<std::string> indexed;
      for (const auto& row : db.Rows("SELECT id FROM document WHERE status='indexed'")) {
        indexed.insert(row[0]);
      }
      for (const std::string& id : Retrieve(*runtime, "harbour ferry timetable")) {
        EXPECT_TRUE(indexed.count(id)) << id;
      }
      // Every acknowledged ingest is listed and found by its own word.
      ListDocumentsRequest list;
      list.principal.tenant_id = "t1";
      list.principal.user_id = "u1";
      list.knowledge_base_id = "kb_crash";
      const auto listed = runtime->ListDocuments(list);
      ASSERT_TRUE(listed.ok()) << listed.error.message;
      std::set<std::string> listed_ids;
      for (const DocumentInfo& info : listed.value) listed_ids.insert(info.document_id);
      for (const auto& [id, title] : acknowledged) {
        EXPECT_TRUE(listed_ids.count(id)) << id;
        const std::vector<std::string> found = Retrieve(*runtime, title);
        EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << title;
      }
    }

    // The clean-up of a runtime that starts on the folder.
    std::unique_ptr<IKnowledgeRuntime> cleaner = OpenRuntime(data_dir, true);
    Db db(data_dir / "edge.sqlite");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM ingest_job WHERE phase NOT IN ('succeeded','failed')"),
              "0");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM document WHERE status!='indexed'"), "0");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM chunk WHERE document_id NOT IN (SELECT id FROM document)"),
              "0");
    std::set<std::string> uris;
    for (const auto& row : db.Rows("SELECT uri FROM document")) uris.insert(fs::path(row[0]).filename());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data_dir / "ingest_staging", error)) {
      EXPECT_TRUE(uris.count(entry.path().filename().string()))
          << "staging orphan " << entry.path().filename();
    }
  }
  // The kills must have hit ingests in flight some of the time.
  RecordProperty("unfinished_documents_seen", ghosts_seen);
  std::printf("unfinished documents seen after kills: %d\n", ghosts_seen);
}

}  // namespace
}  // namespace vexa::modules::knowledge
