/*
 * Builds a knowledge runtime on a scratch folder and lets tests see behind its interface. The
 * constructor has the runtime create the tables, then opens a second connection to the same
 * database file and puts triggers on ingest_job, then creates the first base through the runtime.
 * The table readers share Query, which hands rows to a callback, while audit events are parsed
 * from a text file. A failed SQL statement is reported as a test failure and not thrown, so a
 * reader then returns its initial value.
 */
#include "tests/ingest_test_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>

namespace vexa::modules::knowledge::ingest_testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Every insert and update of a job row is copied into job_history.
constexpr const char* kHistorySchema =
    "CREATE TABLE IF NOT EXISTS job_history (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT,"
    " phase TEXT, progress REAL, error TEXT, document_id TEXT);"
    "CREATE TRIGGER IF NOT EXISTS job_history_insert AFTER INSERT ON ingest_job BEGIN"
    " INSERT INTO job_history (id, phase, progress, error, document_id)"
    " VALUES (new.id, new.phase, new.progress, new.error, new.document_id); END;"
    "CREATE TRIGGER IF NOT EXISTS job_history_update AFTER UPDATE ON ingest_job BEGIN"
    " INSERT INTO job_history (id, phase, progress, error, document_id)"
    " VALUES (new.id, new.phase, new.progress, new.error, new.document_id); END;";

// create_directory returns true only when it made the folder itself. A name already taken gives
// false and leads to a new draw, so two fixtures never share a folder.
fs::path MakeScratchFolder() {
  std::random_device rd;
  for (;;) {
    const fs::path path = fs::temp_directory_path() /
                          ("kr_ingest_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code error;
    if (fs::create_directory(path, error)) return path;
  }
}

// Copies the column, because SQLite's buffer is valid only until the next step or finalize. A NULL
// column becomes an empty string, so tests can't tell the two apart.
std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// Runs `sql` with one text parameter (when given) and hands each row over.
void Query(sqlite3* db, const std::string& sql, const std::string* param,
           const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* stmt = nullptr;
  // ASSERT_EQ returns from the function on failure, which gtest allows only in a void function;
  // hence rows go out through the callback and not as a result.
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it keep its own copy of the text.
  if (param != nullptr) sqlite3_bind_text(stmt, 1, param->c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
  // An unfinalized statement would make the sqlite3_close in the destructor refuse with
  // SQLITE_BUSY.
  sqlite3_finalize(stmt);
}

}  // namespace

IngestFixture::IngestFixture(std::shared_ptr<IKrEmbeddingClient> client,
                             const std::function<void(KnowledgeRuntimeConfig&)>& adjust)
    : data_dir_(MakeScratchFolder()) {
  KnowledgeRuntimeConfig config;
  config.data_dir = data_dir_.string();
  config.audit_enabled = true;
  // An empty std::function would throw when called, hence the test. The callback sees the values
  // set above; it must leave data_dir alone, since the second connection and AuditEvents use
  // data_dir_.
  if (adjust) adjust(config);
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::move(client);
  runtime_ = std::make_unique<KnowledgeRuntimeImpl>(config, std::move(deps));
  // Has to come before the history schema: CREATE TRIGGER fails while ingest_job doesn't exist.
  const KnowledgeStatusOr<void> schema = runtime_->EnsureSchema();
  EXPECT_TRUE(schema.ok()) << schema.error.message;

  EXPECT_EQ(sqlite3_open((data_dir_ / "edge.sqlite").string().c_str(), &db_), SQLITE_OK);
  // Waits up to 15 seconds for a lock held by the runtime's writes before a statement fails as
  // busy.
  sqlite3_busy_timeout(db_, 15000);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db_, kHistorySchema, nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_free(message);

  owner_.tenant_id = "t1";
  owner_.user_id = "owner";
  // Last, because CreateBase uses both runtime_ and owner_.
  base_id_ = CreateBase("main");
}

IngestFixture::~IngestFixture() {
  // The runtime goes first, so it no longer works on the files when the folder is removed.
  runtime_.reset();
  sqlite3_close(db_);
  std::error_code ignored;
  // Gives the owner's rights on the folder back in case a test took them away, since remove_all
  // can't delete entries without them. Errors are swallowed because a destructor must not throw.
  fs::permissions(data_dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(data_dir_, ignored);
}

std::string IngestFixture::CreateBase(const std::string& name) {
  CreateBaseRequest request;
  request.principal = owner_;
  request.name = name;
  KnowledgeStatusOr<KnowledgeBase> created = runtime_->CreateBase(request);
  EXPECT_TRUE(created.ok()) << created.error.message;
  return created.value.id;
}

IngestFileRequest IngestFixture::Request() const {
  IngestFileRequest request;
  request.principal = owner_;
  request.knowledge_base_id = base_id_;
  return request;
}

KnowledgeStatusOr<IngestJob> IngestFixture::IngestText(const std::string& text,
                                                       const std::string& path) {
  IngestFileRequest request = Request();
  request.path = path;
  request.content_override = text;
  return runtime_->IngestFile(request);
}

std::vector<JobState> IngestFixture::JobHistory() const {
  std::vector<JobState> states;
  Query(db_, "SELECT id, phase, progress, error, document_id FROM job_history ORDER BY seq",
        nullptr, [&](sqlite3_stmt* stmt) {
          states.push_back(JobState{Text(stmt, 0), Text(stmt, 1), sqlite3_column_double(stmt, 2),
                                    Text(stmt, 3), Text(stmt, 4)});
        });
  return states;
}

std::vector<JobState> IngestFixture::JobHistory(const std::string& job_id) const {
  std::vector<JobState> states;
  // The loop keeps the returned vector alive until it ends, so its states can be moved out.
  for (JobState& state : JobHistory()) {
    if (state.id == job_id) states.push_back(std::move(state));
  }
  return states;
}

int64_t IngestFixture::CountRows(const std::string& table) const {
  // Stays -1 when the query fails, which sets a failure apart from an empty table with count 0.
  int64_t count = -1;
  // A bound parameter can't stand for a table name, so the name is joined into the SQL.
  Query(db_, "SELECT COUNT(*) FROM " + table, nullptr,
        [&](sqlite3_stmt* stmt) { count = sqlite3_column_int64(stmt, 0); });
  return count;
}

std::vector<std::string> IngestFixture::ChunkMetadata(const std::string& document_id) const {
  std::vector<std::string> metadata;
  Query(db_, "SELECT metadata_json FROM chunk WHERE document_id = ? ORDER BY ordinal", &document_id,
        [&](sqlite3_stmt* stmt) { metadata.push_back(Text(stmt, 0)); });
  return metadata;
}

std::vector<std::pair<std::string, int>> IngestFixture::Embeddings(
    const std::string& document_id) const {
  std::vector<std::pair<std::string, int>> rows;
  // The document id is on the chunk, hence the join. A chunk without an embedding gives no row, so
  // the result can be shorter than ChunkMetadata for the same document.
  Query(db_,
        "SELECT e.model_id, e.dim FROM embedding e JOIN chunk c ON c.id = e.chunk_id"
        " WHERE c.document_id = ? ORDER BY c.ordinal",
        &document_id,
        [&](sqlite3_stmt* stmt) { rows.emplace_back(Text(stmt, 0), sqlite3_column_int(stmt, 1)); });
  return rows;
}

std::vector<json> IngestFixture::AuditEvents() const {
  std::vector<json> events;
  // A file that can't be opened gives no lines and thus an empty result; a line that isn't JSON
  // makes json::parse throw.
  std::ifstream in(data_dir_ / "audit.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) events.push_back(json::parse(line));
  return events;
}

std::vector<json> IngestFixture::AuditEvents(const std::string& event) const {
  std::vector<json> events;
  for (json& line : AuditEvents()) {
    if (line.at("event") == event) events.push_back(std::move(line));
  }
  return events;
}

}  // namespace vexa::modules::knowledge::ingest_testing
