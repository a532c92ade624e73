#include "ingest_crash_rounds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ondrik/platform/process.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"

extern char** environ;

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;

// Earlier rounds' documents retrieved again in each round (about this many).
constexpr size_t kEarlierSample = 24;

std::unique_ptr<IKnowledgeRuntime> OpenRuntime(const CrashRoundsStore& store,
                                               const fs::path& data_dir, bool clean_up) {
  KnowledgeRuntimeConfig config = store.config(data_dir);
  config.ingest_interrupted_after_ms = clean_up ? 1 : 0;
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(16);
  std::unique_ptr<IKnowledgeRuntime> runtime = CreateKnowledgeRuntime(config, std::move(deps));
  const auto schema = runtime->EnsureSchema();
  EXPECT_TRUE(schema.ok()) << schema.error.message;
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
  std::istringstream lines(
      all.substr(0, all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1));
  std::string id;
  std::string title;
  while (lines >> id >> title) acknowledged[id] = title;
  return acknowledged;
}

std::string One(const CrashRoundsStore& store, const std::string& sql) {
  const auto rows = store.rows(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

std::vector<std::string> ChildEnvironment(const CrashRoundsStore& store) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), store.child_env.begin(), store.child_env.end());
  return env;
}

}  // namespace

int RunIngestCrashRounds(const CrashRoundsStore& store, const CrashRoundsPlan& plan,
                         const fs::path& scratch) {
  const fs::path data_dir = scratch / "kb";
  const fs::path ack = scratch / "acknowledged.txt";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(plan.min_delay_ms, plan.max_delay_ms);
  int ghosts_seen = 0;
  // The store's tables exist before the first kill: a child killed before it
  // had made them (a slow start under a sanitizer) would leave nothing to
  // look at, and the look-ups below would fail on a missing table.
  OpenRuntime(store, data_dir, false);

  for (int round = 0; round < plan.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ondrik::platform::SpawnOptions options;
    options.argv = {KR_INGEST_CRASH_CHILD, data_dir.string(), ack.string(), std::to_string(round)};
    options.env = ChildEnvironment(store);
    const fs::path ready = ack.string() + ".ready";
    std::error_code removed;
    fs::remove(ready, removed);
    ondrik::platform::SpawnResult child = ondrik::platform::Spawn(options);
    EXPECT_TRUE(child.ok()) << child.error;
    if (!child.ok()) return ghosts_seen;
    // The random moment counts from the child's start-up done, so a slow
    // start (a sanitizer build) does not leave every kill before the work.
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(ready)) << "the child did not start within 60 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    EXPECT_TRUE(child.process.SendSignal(ondrik::platform::Signal::kKill));
    const auto status = child.process.Wait(10000);
    EXPECT_TRUE(status.has_value());
    if (!status.has_value()) return ghosts_seen;
    EXPECT_TRUE(status->signaled) << "the child ended by itself: " << status->code;
    if (!status->signaled) return ghosts_seen;

    const std::map<std::string, std::string> acknowledged = Acknowledged(ack);
    if (store.check_store) store.check_store(data_dir);
    // Every chunk of an indexed document has its embedding: the document
    // turns indexed only after its last batch.
    EXPECT_EQ(One(store,
                  "SELECT COUNT(*) FROM chunk c JOIN document d ON d.id=c.document_id "
                  "WHERE d.status='indexed' AND c.id NOT IN (SELECT chunk_id FROM embedding)"),
              "0");
    const auto unfinished = store.rows("SELECT id,title FROM document WHERE status!='indexed'");
    ghosts_seen += static_cast<int>(unfinished.size());
    {
      // Before the clean-up: nothing of an unfinished document is evidence.
      std::unique_ptr<IKnowledgeRuntime> runtime = OpenRuntime(store, data_dir, false);
      for (const auto& row : unfinished) {
        for (const std::string& id : Retrieve(*runtime, row[1])) EXPECT_NE(id, row[0]);
      }
      std::set<std::string> indexed;
      for (const auto& row : store.rows("SELECT id FROM document WHERE status='indexed'")) {
        indexed.insert(row[0]);
      }
      for (const std::string& id : Retrieve(*runtime, "harbour ferry timetable")) {
        EXPECT_TRUE(indexed.count(id)) << id;
      }
      // Every acknowledged ingest is listed. Each is found by its own word
      // in the round that acknowledged it and in the last round; in between,
      // a sample of the earlier ones is, so that the rounds do not retrieve
      // every document again each time (the bases grow to thousands).
      ListDocumentsRequest list;
      list.principal.tenant_id = "t1";
      list.principal.user_id = "u1";
      list.knowledge_base_id = "kb_crash";
      const auto listed = runtime->ListDocuments(list);
      EXPECT_TRUE(listed.ok()) << listed.error.message;
      std::set<std::string> listed_ids;
      for (const DocumentInfo& info : listed.value) listed_ids.insert(info.document_id);
      // The child's titles start "qzr<round>x".
      const std::string this_round = "qzr" + std::to_string(round) + "x";
      const bool last_round = round + 1 == plan.rounds;
      const size_t sample_every = std::max<size_t>(1, acknowledged.size() / kEarlierSample);
      size_t earlier = 0;
      for (const auto& [id, title] : acknowledged) {
        EXPECT_TRUE(listed_ids.count(id)) << id;
        const bool fresh = title.rfind(this_round, 0) == 0;
        if (!fresh && !last_round && earlier++ % sample_every != 0) continue;
        const std::vector<std::string> found = Retrieve(*runtime, title);
        EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << title;
      }
    }

    // The clean-up of a runtime that starts on the folder.
    std::unique_ptr<IKnowledgeRuntime> cleaner = OpenRuntime(store, data_dir, true);
    EXPECT_EQ(
        One(store, "SELECT COUNT(*) FROM ingest_job WHERE phase NOT IN ('succeeded','failed')"),
        "0");
    EXPECT_EQ(One(store, "SELECT COUNT(*) FROM document WHERE status!='indexed'"), "0");
    EXPECT_EQ(
        One(store, "SELECT COUNT(*) FROM chunk WHERE document_id NOT IN (SELECT id FROM document)"),
        "0");
    std::set<std::string> uris;
    for (const auto& row : store.rows("SELECT uri FROM document")) {
      uris.insert(fs::path(row[0]).filename().string());
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data_dir / "ingest_staging", error)) {
      EXPECT_TRUE(uris.count(entry.path().filename().string()))
          << "staging orphan " << entry.path().filename();
    }
  }
  return ghosts_seen;
}

}  // namespace vexa::modules::knowledge::testing
