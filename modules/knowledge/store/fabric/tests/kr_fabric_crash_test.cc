// kr_sidecar in fabric mode as a child process, killed in the middle of an
// ingest or aborted by a job, then started again on the same files: queued
// and interrupted jobs are finished by the next run, and a job that kills
// every run fails after three expired leases.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "ondrik/platform/process.h"
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

namespace vexa::modules::knowledge::testing {
namespace {

#ifdef KR_SIDECAR_PROGRAM

namespace fs = std::filesystem;
using nlohmann::json;
using ondrik::platform::Process;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const json kOwner = {{"tenant_id", "t_a"}, {"user_id", "alice"}, {"roles", json::array()}};

class FabricCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kr_fabric_crash_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (child_.valid()) child_.KillGroup();
    child_ = Process();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts kr_sidecar in fabric mode on the test's files and waits until it
  // answers; false when it did not.
  bool StartChild(const std::vector<std::string>& extra) {
    port_ = FreePort();
    ondrik::platform::SpawnOptions options;
    options.argv = {KR_SIDECAR_PROGRAM,
                    "--data-dir",
                    (dir_ / "kb").string(),
                    "--port",
                    std::to_string(port_),
                    "--fabric-queue",
                    (dir_ / "q" / "fabric_queue.sqlite").string(),
                    "--replica",
                    "child"};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.stdout_mode = ondrik::platform::StdioMode::kNull;
    options.stderr_mode = ondrik::platform::StdioMode::kNull;
    options.group = ondrik::platform::GroupMode::kNewGroup;
    auto spawned = ondrik::platform::Spawn(options);
    if (!spawned.ok()) return false;
    child_ = std::move(spawned.process);
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline && !child_.HasExited()) {
      httplib::Client client("127.0.0.1", port_);
      client.set_connection_timeout(0, 200000);
      if (auto reply = client.Get("/health"); reply && reply->status == 200) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  void KillChild() {
    child_.KillGroup();
    child_.Wait(5000);
    child_ = Process();
  }

  // The reply's value; null when the child did not answer or failed.
  json Post(const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    auto reply = client.Post(path.c_str(), body.dump(), "application/json");
    if (!reply || reply->status != 200) return nullptr;
    json parsed = json::parse(reply->body, nullptr, false);
    return parsed.is_object() ? parsed["value"] : json();
  }

  json JobOf(const std::string& id) {
    return Post("/v1/jobs/get", {{"principal", kOwner}, {"job_id", id}});
  }

  // Polls the job until `phase` (or a final phase) or the deadline.
  json WaitPhase(const std::string& id, const std::string& phase, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    json job;
    while (steady_clock::now() < deadline) {
      job = JobOf(id);
      if (job.is_object() &&
          (job["phase"] == phase || job["phase"] == "succeeded" || job["phase"] == "failed")) {
        return job;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return job;
  }

  std::string Ingest(const std::string& name, const std::string& text) {
    const json job = Post("/v1/ingest", {{"principal", kOwner},
                                         {"knowledge_base_id", "kb1"},
                                         {"filename", name},
                                         {"content", text}});
    return job.is_object() ? job.value("id", std::string()) : std::string();
  }

  fs::path dir_;
  int port_ = 0;
  Process child_;
};

TEST_F(FabricCrashTest, AJobKilledMidIngestIsFinishedByTheNextRun) {
  ASSERT_TRUE(StartChild({"--lease-ms", "500", "--stub-batch-delay-ms", "60000"}));
  ASSERT_TRUE(
      Post("/v1/bases", {{"principal", kOwner}, {"id", "kb1"}, {"name", "Notes"}}).is_object());
  const std::string text = "interrupted ingest survives a killed worker";
  const std::string id = Ingest("k.txt", text);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(WaitPhase(id, "running", milliseconds(10000))["phase"], "running");
  KillChild();

  const auto restarted = steady_clock::now();
  ASSERT_TRUE(StartChild({"--lease-ms", "500"}));
  const json done = WaitPhase(id, "succeeded", milliseconds(10000));
  EXPECT_EQ(done["phase"], "succeeded") << done.dump();
  EXPECT_LT(steady_clock::now() - restarted, std::chrono::seconds(10));

  const json documents =
      Post("/v1/documents/list", {{"principal", kOwner}, {"knowledge_base_id", "kb1"}});
  ASSERT_TRUE(documents.is_array());
  int indexed = 0;
  std::string statuses;
  for (const json& document : documents) {
    statuses += document.value("status", std::string()) + " ";
    if (document.value("status", std::string()) == "indexed") ++indexed;
  }
  EXPECT_EQ(indexed, 1) << statuses;
  // What the killed ingest left behind, for the record.
  std::printf("[ documents after the kill: %s]\n", statuses.c_str());
}

// Ten rounds of: a job acknowledged, SIGKILL of the server while the job
// runs, a restart. The dead holder's lease is not renewed, so each job is
// taken again within one lease: it ends "succeeded" exactly once, with one
// indexed document per job and none lost.
TEST_F(FabricCrashTest, TenKillRoundsLoseNothingAndRunEveryJobOnce) {
  constexpr int kRounds = 10;
  constexpr int64_t kLeaseMs = 3000;
  const std::vector<std::string> slow = {"--lease-ms", std::to_string(kLeaseMs),
                                         "--stub-batch-delay-ms", "60000"};
  const std::vector<std::string> normal = {"--lease-ms", std::to_string(kLeaseMs)};
  int acknowledged = 0;
  int rerun = 0;
  int lost = 0;
  milliseconds slowest_retry{0};
  std::vector<std::string> ids;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartChild(slow));
    if (round == 0) {
      ASSERT_TRUE(
          Post("/v1/bases", {{"principal", kOwner}, {"id", "kb1"}, {"name", "Notes"}}).is_object());
    }
    const std::string id =
        Ingest("round" + std::to_string(round) + ".txt",
               "kill round " + std::to_string(round) + " keeps its own distinct words");
    ASSERT_FALSE(id.empty());
    ++acknowledged;
    ids.push_back(id);
    ASSERT_EQ(WaitPhase(id, "running", milliseconds(10000))["phase"], "running");
    std::this_thread::sleep_for(milliseconds(50 * round));
    const auto killed = steady_clock::now();
    KillChild();
    ASSERT_TRUE(StartChild(normal));
    const json done = WaitPhase(id, "succeeded", milliseconds(kLeaseMs + 15000));
    const auto retry = std::chrono::duration_cast<milliseconds>(steady_clock::now() - killed);
    slowest_retry = std::max(slowest_retry, retry);
    if (done.is_object() && done["phase"] == "succeeded") {
      ++rerun;
    } else {
      ++lost;
    }
    EXPECT_LT(retry, milliseconds(kLeaseMs + 5000)) << done.dump();
    KillChild();
  }
  ASSERT_TRUE(StartChild(normal));
  const json documents =
      Post("/v1/documents/list", {{"principal", kOwner}, {"knowledge_base_id", "kb1"}});
  ASSERT_TRUE(documents.is_array());
  // One indexed document per job, and each the document its job names.
  std::set<std::string> indexed_ids;
  for (const json& document : documents) {
    if (document.value("status", std::string()) == "indexed") {
      indexed_ids.insert(document.value("id", std::string()));
    }
  }
  std::set<std::string> job_documents;
  for (const std::string& id : ids) {
    const json job = JobOf(id);
    EXPECT_EQ(job["phase"], "succeeded") << id;
    job_documents.insert(job.value("document_id", std::string()));
  }
  EXPECT_EQ(indexed_ids.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(job_documents, indexed_ids);
  EXPECT_EQ(lost, 0);
  std::printf(
      "[ kill rounds: rounds=%d acknowledged=%d re-run=%d lost=%d slowest retry=%lld ms"
      " (lease %lld ms) ]\n",
      kRounds, acknowledged, rerun, lost, static_cast<long long>(slowest_retry.count()),
      static_cast<long long>(kLeaseMs));
}

TEST_F(FabricCrashTest, AJobThatKillsEveryRunFailsAfterThreeLeases) {
  const std::vector<std::string> poison = {"--lease-ms", "200", "--stub-abort-word", "POISON"};
  ASSERT_TRUE(StartChild(poison));
  ASSERT_TRUE(
      Post("/v1/bases", {{"principal", kOwner}, {"id", "kb1"}, {"name", "Notes"}}).is_object());
  const std::string id = Ingest("p.txt", "this text holds the POISON marker");
  ASSERT_FALSE(id.empty());
  int restarts = 1;
  json job;
  for (; restarts <= 6; ++restarts) {
    // Wait for this run to die on the job, or for the job to end.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline && !child_.HasExited()) {
      job = JobOf(id);
      if (job.is_object() && job["phase"] == "failed") break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (job.is_object() && job["phase"] == "failed") break;
    ASSERT_TRUE(child_.HasExited()) << "run " << restarts << " neither died nor failed the job";
    child_.Wait(1000);
    std::this_thread::sleep_for(milliseconds(250));  // the lease expires meanwhile
    // A restarted run may claim the job again and die on it before its
    // first /health answer; the next round then sees it gone.
    if (!StartChild(poison)) {
      ASSERT_TRUE(child_.HasExited()) << "restart " << restarts;
      continue;
    }
    job = WaitPhase(id, "failed", milliseconds(1000));
    if (job.is_object() && job["phase"] == "failed") break;
  }
  EXPECT_EQ(restarts, 3) << "restarts until the job failed";
  EXPECT_EQ(job["phase"], "failed");
  EXPECT_EQ(job["error"], kFabricAbandonedMessage);
  const std::string normal = Ingest("n.txt", "an ordinary text after the poison");
  EXPECT_EQ(WaitPhase(normal, "succeeded", milliseconds(10000))["phase"], "succeeded");
}

#else
TEST(FabricCrashTest, NeedsTheSidecarProgram) { GTEST_SKIP() << "kr_sidecar is not built"; }
#endif

}  // namespace
}  // namespace vexa::modules::knowledge::testing
