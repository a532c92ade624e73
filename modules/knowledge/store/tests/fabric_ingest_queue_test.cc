// The ingest queue on real database files: claim order and guards, the
// lease reaper with its attempt limit, several threads and processes
// sharing one file, and the errors of a queue that is closed, locked or
// whose table went away.
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ondrik/platform/process.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using ondrik::platform::Process;
using ondrik::platform::SpawnOptions;
using ondrik::platform::StdioMode;
using ondrik::platform::Stream;

class FabricQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when the system has it: 1,600 claims are 1,600 synced
    // commits, and syncing is not what these tests look at.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kr_fabric_queue_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(queue_.Open(DbPath()).ok());
  }
  void TearDown() override {
    queue_.Close();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string DbPath() const { return (dir_ / "fabric_queue.sqlite").string(); }

  // Enqueues and gives the next job a later millisecond, so order is defined.
  std::string Add(const std::string& tenant = "t1") {
    auto job = queue_.Enqueue(tenant, R"({"k":1})");
    EXPECT_TRUE(job.ok()) << job.error.message;
    const int64_t stamp = job.value.created_at_ms;
    while (NowMs() <= stamp) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return job.value.id;
  }

  FabricQueueJob Claim(const std::string& replica = "r1") {
    auto claimed = queue_.ClaimNext(replica, 1000);
    EXPECT_TRUE(claimed.ok()) << claimed.error.message;
    return std::move(claimed.value);
  }

  FabricQueueJob Fetch(const std::string& id) {
    auto job = queue_.Get(id);
    EXPECT_TRUE(job.ok()) << job.error.message;
    return std::move(job.value);
  }

  // A raw statement on the queue's file from a second connection.
  void RawExec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path dir_;
  FabricIngestQueue queue_;
};

std::string Fields(const FabricQueueJob& j) {
  std::ostringstream out;
  out << j.id << '|' << j.tenant_id << '|' << j.payload_json << '|' << j.phase << '|' << j.progress
      << '|' << j.error << '|' << j.replica_id << '|' << j.claim_token << '|' << j.claimed_at_ms
      << '|' << j.created_at_ms << '|' << j.updated_at_ms << '|' << j.result_document_id << '|'
      << j.result_chunk_count;
  return out.str();
}

Process SpawnChild(const std::string& db, const std::string& mode, const std::string& replica) {
  SpawnOptions options;
  options.argv = {KR_FABRIC_QUEUE_CHILD, db, mode, replica};
  options.stdout_mode = StdioMode::kPipe;
  auto spawned = ondrik::platform::Spawn(options);
  EXPECT_TRUE(spawned.ok()) << spawned.error;
  return std::move(spawned.process);
}

// Reads the child's output until `until` returns true or the pipe closes
// (at most 30 s).
std::string ReadChild(Process& child, bool (*until)(const std::string&)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline && !until(out)) {
    child.Poll(200, false);
    auto read = child.Read(Stream::kStdout, buffer, sizeof buffer);
    if (read.status == ondrik::platform::IoStatus::kOk) out.append(buffer, read.bytes);
    if (read.status == ondrik::platform::IoStatus::kClosed ||
        read.status == ondrik::platform::IoStatus::kError) {
      break;
    }
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST_F(FabricQueueTest, EnqueueStoresAQueuedJob) {
  auto job = queue_.Enqueue("t1", R"({"a":"b"})");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job.value.id.rfind("fq", 0), 0u);
  EXPECT_EQ(job.value.phase, "queued");
  EXPECT_EQ(job.value.created_at_ms, job.value.updated_at_ms);
  EXPECT_EQ(Fields(Fetch(job.value.id)), Fields(job.value));
}

TEST_F(FabricQueueTest, ClaimsOldestFirstAndGuardsEachClaim) {
  EXPECT_TRUE(Claim().id.empty());  // nothing queued: an empty job
  const std::string first = Add();
  const std::string second = Add();
  FabricQueueJob claimed = Claim("replica-a");
  EXPECT_EQ(claimed.id, first);
  EXPECT_EQ(claimed.phase, "claimed");
  EXPECT_EQ(claimed.replica_id, "replica-a");
  EXPECT_EQ(claimed.claim_token.rfind("lease", 0), 0u);
  EXPECT_DOUBLE_EQ(claimed.progress, 0.05);
  EXPECT_EQ(claimed.claimed_at_ms, claimed.updated_at_ms);
  EXPECT_EQ(Fields(Fetch(first)), Fields(claimed));
  EXPECT_EQ(Claim().id, second);
  EXPECT_TRUE(Claim().id.empty());
}

// The mark and reap rules, one row per case.
TEST_F(FabricQueueTest, MarksAndReaperFollowTheToken) {
  struct Case {
    const char* name;
    void (*act)(FabricIngestQueue&, const FabricQueueJob&);
    const char* phase;
    double progress;
    const char* error;
    const char* document;
  };
  const Case cases[] = {
      {"running",
       [](FabricIngestQueue& q, const FabricQueueJob& j) {
         ASSERT_TRUE(q.MarkRunning(j.id, j.claim_token).ok());
       },
       "running", 0.2, "", ""},
      {"succeeded clears an earlier error",
       [](FabricIngestQueue& q, const FabricQueueJob& j) {
         ASSERT_TRUE(q.MarkFailed(j.id, j.claim_token, "boom").ok());
         ASSERT_TRUE(q.MarkSucceeded(j.id, j.claim_token, "doc1", 7).ok());
       },
       "succeeded", 1.0, "", "doc1"},
      {"failed keeps a document id",
       [](FabricIngestQueue& q, const FabricQueueJob& j) {
         ASSERT_TRUE(q.MarkSucceeded(j.id, j.claim_token, "doc1", 7).ok());
         ASSERT_TRUE(q.MarkFailed(j.id, j.claim_token, "boom").ok());
       },
       "failed", 1.0, "boom", "doc1"},
      {"wrong token changes nothing",
       [](FabricIngestQueue& q, const FabricQueueJob& j) {
         ASSERT_TRUE(q.MarkSucceeded(j.id, "lease_other", "doc1", 7).ok());
         ASSERT_TRUE(q.MarkFailed("fq_missing", j.claim_token, "boom").ok());
       },
       "claimed", 0.05, "", ""},
      {"reaped at the cutoff: kept",
       [](FabricIngestQueue& q, const FabricQueueJob& j) {
         ASSERT_EQ(q.ReapExpired(j.claimed_at_ms).value, 0);
       },
       "claimed", 0.05, "", ""},
      {"reaped after the cutoff: back, progress kept",
       [](FabricIngestQueue& q, const FabricQueueJob& j) {
         ASSERT_TRUE(q.MarkRunning(j.id, j.claim_token).ok());
         ASSERT_EQ(q.ReapExpired(j.claimed_at_ms + 1).value, 1);
         ASSERT_TRUE(q.MarkSucceeded(j.id, j.claim_token, "late", 1).ok());  // old token
       },
       "queued", 0.2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Add();
    FabricQueueJob job = Claim();
    ASSERT_FALSE(job.id.empty());
    c.act(queue_, job);
    FabricQueueJob after = Fetch(job.id);
    EXPECT_EQ(after.phase, c.phase);
    EXPECT_DOUBLE_EQ(after.progress, c.progress);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.result_document_id, c.document);
    EXPECT_EQ(after.created_at_ms, job.created_at_ms);
    // Leave nothing queued or claimed for the next case.
    if (after.phase == std::string("queued")) {
      FabricQueueJob again = Claim();
      ASSERT_EQ(again.id, job.id);
      ASSERT_NE(again.claim_token, job.claim_token);
      after = std::move(again);
    }
    ASSERT_TRUE(queue_.MarkSucceeded(after.id, after.claim_token, "d", 1).ok());
  }
  // Jobs never claimed (claim time 0) are not reaped.
  Add();
  EXPECT_EQ(queue_.ReapExpired(NowMs() + 1000).value, 0);
}

// A renewed lease is counted from its renewal: a holder that keeps renewing
// is never reaped however long its job runs; a token that lost its claim
// (reaped, finished, or another's) is refused and changes nothing.
TEST_F(FabricQueueTest, RenewedLeasesAreNotReapedAndLostOnesAreRefused) {
  const std::string id = Add();
  FabricQueueJob held = Claim("a");
  ASSERT_EQ(held.id, id);
  ASSERT_TRUE(queue_.MarkRunning(id, held.claim_token).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto renewed = queue_.RenewLease(id, held.claim_token);
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(renewed.value);
  const FabricQueueJob after = Fetch(id);
  EXPECT_GT(after.claimed_at_ms, held.claimed_at_ms);
  EXPECT_EQ(after.phase, "running");
  // Reaping with the first claim's time as the cutoff leaves it alone.
  EXPECT_EQ(queue_.ReapExpired(held.claimed_at_ms + 1).value, 0);
  EXPECT_EQ(Fetch(id).claim_token, held.claim_token);

  EXPECT_FALSE(queue_.RenewLease(id, "lease_other").value);
  EXPECT_FALSE(queue_.RenewLease("fq_missing", held.claim_token).value);
  // Reaped: the old holder's renewal is refused, and the next claim holds.
  EXPECT_EQ(queue_.ReapExpired(NowMs() + 1).value, 1);
  EXPECT_FALSE(queue_.RenewLease(id, held.claim_token).value);
  FabricQueueJob again = Claim("b");
  ASSERT_EQ(again.id, id);
  EXPECT_FALSE(queue_.RenewLease(id, held.claim_token).value);
  EXPECT_TRUE(queue_.RenewLease(id, again.claim_token).value);
  // Finished: nothing is left to renew.
  ASSERT_TRUE(queue_.MarkSucceeded(id, again.claim_token, "doc", 1).ok());
  EXPECT_FALSE(queue_.RenewLease(id, again.claim_token).value);
  EXPECT_EQ(Fetch(id).phase, "succeeded");
}

TEST_F(FabricQueueTest, StatsCountTheFivePhasesOnly) {
  auto empty = queue_.Stats();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value.queued + empty.value.claimed + empty.value.running + empty.value.succeeded +
                empty.value.failed,
            0);
  Add();
  Add();
  FabricQueueJob running = Claim();
  ASSERT_TRUE(queue_.MarkRunning(running.id, running.claim_token).ok());
  Add();
  FabricQueueJob failed = Claim();
  ASSERT_TRUE(queue_.MarkFailed(failed.id, failed.claim_token, "x").ok());
  Add();
  RawExec(
      "UPDATE fabric_ingest_job SET phase='odd' WHERE phase='queued' AND id IN "
      "(SELECT id FROM fabric_ingest_job WHERE phase='queued' LIMIT 1)");
  auto stats = queue_.Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats.value.queued, 1);
  EXPECT_EQ(stats.value.claimed, 0);
  EXPECT_EQ(stats.value.running, 1);
  EXPECT_EQ(stats.value.failed, 1);
  EXPECT_EQ(stats.value.succeeded, 0);
}

TEST_F(FabricQueueTest, ReopenKeepsRowsAndAddsTheAttemptColumnToOldFiles) {
  const std::string id = Add();
  ASSERT_TRUE(queue_.Open(DbPath()).ok());
  EXPECT_EQ(Fetch(id).phase, "queued");

  // A file written without the attempt column.
  queue_.Close();
  const std::string old_path = (dir_ / "old.sqlite").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE fabric_ingest_job (id TEXT PRIMARY KEY,tenant_id TEXT,"
                           "payload_json TEXT NOT NULL,phase TEXT NOT NULL,progress REAL DEFAULT 0,"
                           "error TEXT,replica_id TEXT,claim_token TEXT,claimed_at_ms INTEGER "
                           "DEFAULT 0,created_at_ms INTEGER NOT NULL,updated_at_ms INTEGER NOT "
                           "NULL,result_document_id TEXT,result_chunk_count INTEGER DEFAULT 0);"
                           "INSERT INTO fabric_ingest_job(id,tenant_id,payload_json,phase,"
                           "created_at_ms,updated_at_ms) VALUES('fq_old','t','{}','queued',1,1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(queue_.Open(old_path).ok());
  FabricQueueJob old = Claim();
  EXPECT_EQ(old.id, "fq_old");
  EXPECT_EQ(old.error, "");  // NULL text reads as empty
  EXPECT_EQ(queue_.ReapExpired(NowMs() + 1).value, 1);
}

TEST_F(FabricQueueTest, ErrorsOfClosedBrokenAndForeignFiles) {
  FabricIngestQueue closed;
  EXPECT_EQ(closed.Enqueue("t", "{}").error.message, "queue not open");
  EXPECT_EQ(closed.Enqueue("t", "{}").error.code, KnowledgeErrorCode::kFailedPrecondition);
  EXPECT_EQ(closed.ClaimNext("r", 1).error.message, "queue not open");
  EXPECT_EQ(closed.MarkRunning("a", "b").error.message, "mark running: unknown");
  EXPECT_EQ(closed.MarkSucceeded("a", "b", "", 0).error.message, "mark succeeded: unknown");
  EXPECT_EQ(closed.MarkFailed("a", "b", "").error.message, "mark failed: unknown");
  EXPECT_EQ(closed.ReapExpired(1).error.message, "reap: unknown");
  EXPECT_EQ(closed.Get("a").error.message, "get: unknown");
  EXPECT_EQ(closed.Stats().error.message, "stats: unknown");
  EXPECT_EQ(closed.Stats().error.code, KnowledgeErrorCode::kInternal);

  auto missing = queue_.Get("fq_nothing");
  EXPECT_EQ(missing.error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_EQ(missing.error.message, "fabric job not found");

  RawExec("DROP TABLE fabric_ingest_job");
  // The connection notices the drop at prepare or, with its schema cached,
  // at the first step; either way the tag names the operation.
  const std::string gone = ": no such table: fabric_ingest_job";
  const std::string enqueue = queue_.Enqueue("t", "{}").error.message;
  EXPECT_TRUE(enqueue == "enqueue prepare" + gone || enqueue == "enqueue step" + gone) << enqueue;
  auto claim = queue_.ClaimNext("r", 1);
  EXPECT_EQ(claim.error.message, "claim select" + gone);
  EXPECT_EQ(queue_.MarkRunning("a", "b").error.message, "mark running" + gone);
  EXPECT_EQ(queue_.ReapExpired(1).error.message, "reap" + gone);
  EXPECT_EQ(queue_.Get("a").error.message, "get" + gone);
  EXPECT_EQ(queue_.Stats().error.message, "stats" + gone);
  // The failed claim left no transaction open: a reopen recreates the table.
  ASSERT_TRUE(queue_.Open(DbPath()).ok());
  EXPECT_TRUE(queue_.Enqueue("t", "{}").ok());

  const std::string foreign = (dir_ / "not_a_db.sqlite").string();
  std::ofstream(foreign) << std::string(4096, 'x');
  FabricIngestQueue other;
  auto opened = other.Open(foreign);
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.error.message, "file is not a database");
  auto folder = other.Open(dir_.string());
  EXPECT_FALSE(folder.ok());
  EXPECT_EQ(folder.error.message.rfind("open fabric queue: ", 0), 0u);
}

// Statements are kept per connection: once every operation has run, a
// table dropped by another connection must still give each operation the
// error a statement prepared for the call gives, not a quiet empty answer.
TEST_F(FabricQueueTest, KeptStatementsReportADroppedTableLikeFreshOnes) {
  const std::string id = Add();
  FabricQueueJob job = Claim();
  ASSERT_EQ(job.id, id);
  ASSERT_TRUE(queue_.MarkRunning(id, job.claim_token).ok());
  ASSERT_TRUE(queue_.RenewLease(id, job.claim_token).ok());
  ASSERT_TRUE(queue_.MarkSucceeded(id, job.claim_token, "doc", 1).ok());
  ASSERT_TRUE(queue_.MarkFailed(id, job.claim_token, "x").ok());
  ASSERT_TRUE(queue_.ReapExpired(1).ok());
  ASSERT_TRUE(queue_.Get(id).ok());
  ASSERT_TRUE(queue_.Stats().ok());

  RawExec("DROP TABLE fabric_ingest_job");
  const std::string gone = ": no such table: fabric_ingest_job";
  EXPECT_EQ(queue_.Enqueue("t", "{}").error.message, "enqueue prepare" + gone);
  EXPECT_EQ(queue_.ClaimNext("r", 1).error.message, "claim select" + gone);
  EXPECT_EQ(queue_.MarkRunning(id, "b").error.message, "mark running" + gone);
  EXPECT_EQ(queue_.RenewLease(id, "b").error.message, "renew lease" + gone);
  EXPECT_EQ(queue_.MarkSucceeded(id, "b", "", 0).error.message, "mark succeeded" + gone);
  EXPECT_EQ(queue_.MarkFailed(id, "b", "").error.message, "mark failed" + gone);
  EXPECT_EQ(queue_.ReapExpired(1).error.message, "reap" + gone);
  EXPECT_EQ(queue_.Get(id).error.message, "get" + gone);
  EXPECT_EQ(queue_.Stats().error.message, "stats" + gone);
  // The failed claim left no transaction open.
  ASSERT_TRUE(queue_.Open(DbPath()).ok());
  EXPECT_TRUE(queue_.Enqueue("t", "{}").ok());
}

// A second Open replaces the connection: the statements kept on the first
// file must not act on it any more, nor stand in for the second's.
TEST_F(FabricQueueTest, ReopenOnAnotherFileLeavesTheFirstAlone) {
  const std::string first_job = Add();
  FabricQueueJob claimed = Claim();
  ASSERT_EQ(claimed.id, first_job);
  ASSERT_TRUE(queue_.Stats().ok());

  const std::string second_path = (dir_ / "second.sqlite").string();
  ASSERT_TRUE(queue_.Open(second_path).ok());
  EXPECT_EQ(queue_.Get(first_job).error.code, KnowledgeErrorCode::kNotFound);
  EXPECT_TRUE(Claim().id.empty());
  const std::string second_job = Add();
  FabricQueueJob second = Claim();
  EXPECT_EQ(second.id, second_job);
  ASSERT_TRUE(queue_.MarkSucceeded(second_job, second.claim_token, "doc", 2).ok());
  // The first file's claim is still held, and the mark did not reach it.
  ASSERT_TRUE(queue_.MarkSucceeded(first_job, claimed.claim_token, "doc", 1).ok());
  auto stats = queue_.Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats.value.succeeded, 1);
  EXPECT_EQ(stats.value.claimed, 0);

  ASSERT_TRUE(queue_.Open(DbPath()).ok());
  EXPECT_EQ(Fetch(first_job).phase, "claimed");
  EXPECT_EQ(queue_.Get(second_job).error.code, KnowledgeErrorCode::kNotFound);
}

TEST_F(FabricQueueTest, AHeldWriteLockGivesEmptyClaimsAndEnqueueErrors) {
  const std::string id = Add();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto claimed = queue_.ClaimNext("r", 1000);
  EXPECT_TRUE(claimed.ok()) << claimed.error.message;
  EXPECT_TRUE(claimed.value.id.empty());
  EXPECT_EQ(queue_.Enqueue("t", "{}").error.message, "enqueue step: database is locked");
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(Claim().id, id);
  EXPECT_TRUE(queue_.Enqueue("t", "{}").ok());
}

// A reader of the file (another process, under the rollback journal) keeps
// the claim's COMMIT from taking the file: the claim is rolled back and
// gives no job this time, the job stays queued, and the connection is in no
// transaction (a later enqueue is seen by another connection).
TEST_F(FabricQueueTest, AClaimWhoseCommitIsRefusedLeavesTheJobQueued) {
  const std::string id = Add();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &reader), SQLITE_OK);
  sqlite3_stmt* open_read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM fabric_ingest_job", -1, &open_read, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(open_read), SQLITE_ROW);  // holds a shared lock until reset

  auto claimed = queue_.ClaimNext("r", 1000);
  EXPECT_TRUE(claimed.ok()) << claimed.error.message;
  EXPECT_TRUE(claimed.value.id.empty());

  sqlite3_reset(open_read);
  sqlite3_finalize(open_read);
  EXPECT_EQ(Fetch(id).phase, "queued");
  const std::string later = Add();
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM fabric_ingest_job", -1, &count, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(reader);
  EXPECT_EQ(Claim().id, id);
  EXPECT_EQ(Claim().id, later);
}

TEST_F(FabricQueueTest, EightThreadsNeverClaimAJobTwice) {
  constexpr int kJobs = 1600;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(queue_.Enqueue("t", "{}").ok());
  std::mutex mutex;
  std::vector<std::string> claimed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto job = queue_.ClaimNext("r" + std::to_string(t), 1000);
        if (!job.ok() || job.value.id.empty()) return;
        std::lock_guard<std::mutex> lock(mutex);
        claimed.push_back(job.value.id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(claimed.size(), size_t{kJobs});
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), size_t{kJobs});
}

TEST_F(FabricQueueTest, TwoProcessesDrainOneFileWithoutDoubleClaims) {
  constexpr int kJobs = 400;
  std::set<std::string> enqueued;
  for (int i = 0; i < kJobs; ++i) enqueued.insert(queue_.Enqueue("t", "{}").value.id);
  queue_.Close();
  Process a = SpawnChild(DbPath(), "drain", "a");
  Process b = SpawnChild(DbPath(), "drain", "b");
  auto never = [](const std::string&) { return false; };
  const std::vector<std::string> from_a = Lines(ReadChild(a, never));
  const std::vector<std::string> from_b = Lines(ReadChild(b, never));
  ASSERT_EQ(a.Wait(10000)->code, 0);
  ASSERT_EQ(b.Wait(10000)->code, 0);
  std::multiset<std::string> all(from_a.begin(), from_a.end());
  all.insert(from_b.begin(), from_b.end());
  EXPECT_EQ(all.size(), size_t{kJobs});
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), enqueued);
}

TEST_F(FabricQueueTest, AKilledClaimantsJobIsReapedAndClaimedAgainFirst) {
  const std::string id = Add();
  Process holder = SpawnChild(DbPath(), "hold", "dead");
  const std::vector<std::string> line = Lines(ReadChild(
      holder, [](const std::string& out) { return out.find('\n') != std::string::npos; }));
  ASSERT_EQ(line.size(), 1u);
  const std::string old_token = line[0].substr(line[0].find(' ') + 1);
  EXPECT_EQ(line[0].substr(0, line[0].find(' ')), id);
  holder.KillGroup();
  holder.Wait(5000);
  const std::string younger = Add();

  auto reaped = queue_.ReapExpired(NowMs() + 1);
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(reaped.value, 1);
  const std::string before = Fields(Fetch(id));
  ASSERT_TRUE(queue_.MarkRunning(id, old_token).ok());
  ASSERT_TRUE(queue_.MarkSucceeded(id, old_token, "d", 1).ok());
  ASSERT_TRUE(queue_.MarkFailed(id, old_token, "x").ok());
  EXPECT_EQ(Fields(Fetch(id)), before);

  FabricQueueJob again = Claim();
  EXPECT_EQ(again.id, id);
  EXPECT_NE(again.claim_token, old_token);
  EXPECT_EQ(Claim().id, younger);
}

TEST_F(FabricQueueTest, ThreeExpiredLeasesFailTheJobButTheLastHolderMayFinish) {
  const std::string id = Add();
  std::string token;
  for (int round = 1; round <= 3; ++round) {
    FabricQueueJob job = Claim();
    ASSERT_EQ(job.id, id) << "round " << round;
    token = job.claim_token;
    auto reaped = queue_.ReapExpired(NowMs() + 1);
    ASSERT_TRUE(reaped.ok());
    EXPECT_EQ(reaped.value, round < 3 ? 1 : 0);
  }
  FabricQueueJob failed = Fetch(id);
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_DOUBLE_EQ(failed.progress, 1.0);
  EXPECT_EQ(failed.error, kFabricAbandonedMessage);
  EXPECT_TRUE(Claim().id.empty());
  // The third holder was only slow: its result still counts.
  ASSERT_TRUE(queue_.MarkSucceeded(id, token, "doc", 2).ok());
  EXPECT_EQ(Fetch(id).phase, "succeeded");
  EXPECT_EQ(Fetch(id).error, "");
}

}  // namespace
}  // namespace vexa::modules::knowledge
