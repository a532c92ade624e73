// The ingest-queue server on a free loopback port over a real in-process
// runtime (temporary SQLite folder, hash-stub embeddings): the queued ingest
// and its job view, the worker threads, bad input, start and stop.
#include "vexa/modules/knowledge/store/kr_fabric_server.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kr_http_test_util.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/store/fabric_ingest_queue.h"

namespace vexa::modules::knowledge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Matches the tenant and user that SetUp gives to kb1, so HTTP calls made with it act as the
// base's creator.
const json kOwner = {{"tenant_id", "t_a"}, {"user_id", "alice"}, {"roles", json::array()}};
// Differs from kOwner in tenant as well as user; the tenant difference is what a job lookup
// reports as "tenant mismatch".
const json kStranger = {{"tenant_id", "t_b"}, {"user_id", "bob"}, {"roles", json::array()}};

// mkdtemp swaps the six X characters for a unique suffix in the buffer itself, so the pattern must
// be a writable string and afterwards holds the real folder name. A failure gives an empty path,
// which the caller has to check.
fs::path MakeTempDir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Forwards to a real runtime; IngestFile first waits on `gate` when set.
class GatedRuntime final : public IKnowledgeRuntime {
 public:
  // The wrapper borrows `inner` and does not delete it, so the wrapped runtime has to outlive it.
  explicit GatedRuntime(IKnowledgeRuntime* inner) : inner_(inner) {}
  std::atomic<Gate*> gate{nullptr};

  int32_t AbiVersion() override { return inner_->AbiVersion(); }
  KnowledgeStatusOr<void> EnsureSchema() override { return inner_->EnsureSchema(); }
  KnowledgeStatusOr<KnowledgeBase> CreateBase(const CreateBaseRequest& r) override {
    return inner_->CreateBase(r);
  }
  KnowledgeStatusOr<KnowledgeBase> UpdateBase(const UpdateBaseRequest& r) override {
    return inner_->UpdateBase(r);
  }
  KnowledgeStatusOr<void> DeleteBase(const DeleteBaseRequest& r) override {
    return inner_->DeleteBase(r);
  }
  KnowledgeStatusOr<std::vector<KnowledgeBase>> ListBases(const ListBasesRequest& r) override {
    return inner_->ListBases(r);
  }
  KnowledgeStatusOr<KnowledgeBase> GetBase(const std::string& id, const Principal& p) override {
    return inner_->GetBase(id, p);
  }
  KnowledgeStatusOr<KnowledgeSource> RegisterSource(const RegisterSourceRequest& r) override {
    return inner_->RegisterSource(r);
  }
  KnowledgeStatusOr<std::vector<KnowledgeSource>> ListSources(
      const ListSourcesRequest& r) override {
    return inner_->ListSources(r);
  }
  KnowledgeStatusOr<IngestJob> IngestFile(const IngestFileRequest& r) override {
    // The pointer is atomic because a test sets it while worker threads may already be running,
    // and it is loaded once so the check and the wait see the same gate. The Gate is a local of
    // the test: its jobs must have passed through before that test returns. Waiting before the
    // forward means that a held job has not touched the real runtime yet.
    if (Gate* g = gate.load()) g->Wait();
    return inner_->IngestFile(r);
  }
  KnowledgeStatusOr<IngestJob> GetJob(const std::string& id, const Principal& p) override {
    return inner_->GetJob(id, p);
  }
  KnowledgeStatusOr<IngestJob> Reingest(const std::string& id, const Principal& p) override {
    return inner_->Reingest(id, p);
  }
  KnowledgeStatusOr<std::vector<DocumentInfo>> ListDocuments(
      const ListDocumentsRequest& r) override {
    return inner_->ListDocuments(r);
  }
  KnowledgeStatusOr<std::vector<ChunkInfo>> ListChunks(const ListChunksRequest& r) override {
    return inner_->ListChunks(r);
  }
  KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest& r) override {
    return inner_->Retrieve(r);
  }
  KnowledgeStatusOr<KnowledgeObject> GetObject(const GetObjectRequest& r) override {
    return inner_->GetObject(r);
  }
  json Metrics() override { return inner_->Metrics(); }
  KnowledgeStatusOr<void> DeleteDocument(const std::string& id, const Principal& p) override {
    return inner_->DeleteDocument(id, p);
  }
  KnowledgeStatusOr<ExportPackResult> ExportPack(const ExportPackRequest& r) override {
    return inner_->ExportPack(r);
  }
  KnowledgeStatusOr<ImportPackResult> ImportPack(const ImportPackRequest& r) override {
    return inner_->ImportPack(r);
  }
  KnowledgeStatusOr<SyncStatus> GetSyncStatus(const std::string& id, const Principal& p) override {
    return inner_->GetSyncStatus(id, p);
  }

 private:
  IKnowledgeRuntime* inner_;
};

// StartKrFabricHttp on its own thread.
class FabricThread {
 public:
  // StartKrFabricHttp blocks for as long as the server runs, hence the separate thread. `options_`
  // must be final before the thread is created, because the thread reads it without a lock.
  FabricThread(IKnowledgeRuntime* runtime, FabricServerOptions options)
      : options_(std::move(options)) {
    // A port of 0 is replaced here, before the start, because port() and the /health probe need
    // the actual number.
    if (options_.port == 0) options_.port = FreePort();
    thread_ = std::thread([this, runtime] {
      // The result is stored before `finished_`, so whoever sees `finished_` as true also reads
      // the final result.
      result_ = StartKrFabricHttp(runtime, options_, &running);
      finished_ = true;
    });
  }
  // After a successful Join the thread is no longer joinable and nothing is left to do. Otherwise
  // the server is stopped first, since join would wait for ever on a running one, and destroying a
  // joinable std::thread ends the process. StopKrFabricHttp takes no handle, so calling it after
  // this start has ended could hit a later server; the `finished_` check is there for that.
  ~FabricThread() {
    if (thread_.joinable()) {
      if (!finished_) StopKrFabricHttp();
      thread_.join();
    }
  }
  // True once GET /health answers, false when the start ended first.
  bool WaitServing() {
    // `running` can turn true before the accept loop runs, so the flag merely opens the way to a
    // real /health request, and that reply decides. A start that fails sets `finished_`, which
    // ends the wait long before the ten seconds are up.
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline && !finished_) {
      if (running) {
        httplib::Client client("127.0.0.1", options_.port);
        client.set_connection_timeout(1, 0);
        if (auto reply = client.Get("/health"); reply && reply->status == 200) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  // Waits (at most `limit`) for the start to return; its result.
  std::optional<bool> Join(milliseconds limit = milliseconds(10000)) {
    // std::thread::join has no time limit, so this polls `finished_` and joins once the thread is
    // about to end. With a limit of 0 it is a single check without a sleep.
    const auto deadline = steady_clock::now() + limit;
    while (!finished_ && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(2));
    // On a timeout the thread stays joinable and the destructor still has to deal with it.
    if (!finished_) return std::nullopt;
    thread_.join();
    return result_.load();
  }
  // Three outcomes: true or false is what the start returned, and nullopt means it had not
  // returned within the limit. Comparing the result with `true` therefore rejects both a failed
  // start and a hung stop.
  std::optional<bool> Stop(milliseconds limit = milliseconds(10000)) {
    StopKrFabricHttp();
    return Join(limit);
  }
  int port() const { return options_.port; }
  std::atomic<bool> running{false};

 private:
  FabricServerOptions options_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> result_{false};
  // The thread's function uses the other members through `this`, so it must be joined before they
  // are destroyed.
  std::thread thread_;
};

// The objects form a chain of borrowed pointers: the server calls `gated_`, which calls
// `runtime_`. Tests post through the server and use `runtime_` directly to prepare data or compare
// answers, which bypasses the gate. SetUp starts no server, so a test can change the options or
// fill the queue file first.
class FabricServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("kr_fabric_server");
    ASSERT_FALSE(dir_.empty());
    KnowledgeRuntimeConfig config;
    config.data_dir = (dir_ / "kb").string();
    KnowledgeRuntimeDependencies deps;
    deps.embedding_client = std::make_shared<HashStubEmbeddingClient>(16);
    runtime_ = CreateKnowledgeRuntime(config, std::move(deps));
    // The schema has to exist before CreateBase below can store kb1.
    ASSERT_TRUE(runtime_->EnsureSchema().ok());
    gated_ = std::make_unique<GatedRuntime>(runtime_.get());
    CreateBaseRequest base;
    base.principal.tenant_id = "t_a";
    base.principal.user_id = "alice";
    base.knowledge_base_id = "kb1";
    base.name = "Notes";
    ASSERT_TRUE(runtime_->CreateBase(base).ok());
  }
  // Order matters: resetting `server_` stops and joins the thread that uses `gated_`, and `gated_`
  // points into `runtime_`. The folder goes last, when its users are gone. The error_code overload
  // keeps a failed removal from throwing.
  void TearDown() override {
    server_.reset();
    gated_.reset();
    runtime_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The "queue" folder is not created here, so a start has to create it. Repeated calls in one
  // test give the same path, so a restarted server finds the earlier jobs.
  FabricServerOptions Options() const {
    FabricServerOptions options;
    options.queue_db_path = (dir_ / "queue" / "fabric_queue.sqlite").string();
    options.replica_id = "replica-1";
    return options;
  }

  // Stop a running server before calling this again. The new FabricThread is built before the
  // assignment destroys the old one, so a server still running would make the new start fail. The
  // ASSERT leaves this helper alone, not the calling test.
  void Start(FabricServerOptions options) {
    server_ = std::make_unique<FabricThread>(gated_.get(), std::move(options));
    ASSERT_TRUE(server_->WaitServing());
  }

  // The parsed reply with its status in "_status"; the raw body in "_body"
  // when it is not JSON.
  json Call(const std::string& path, const std::string& body) {
    httplib::Result reply = PostJson(server_->port(), path, body);
    // Status 0 stands for no reply at all, which no HTTP answer can be mistaken for.
    if (!reply) return {{"_status", 0}};
    // With exceptions turned off, a parse failure gives a discarded value. That is not an object,
    // so it takes the "_body" path below.
    json parsed = json::parse(reply->body, nullptr, false);
    if (!parsed.is_object()) parsed = {{"_body", reply->body}};
    // Added last, because wrapping a body that is not an object replaces the whole value and would
    // drop a status set earlier.
    parsed["_status"] = reply->status;
    return parsed;
  }
  // A status other than 200 is recorded as a test failure, but the call still returns. The result
  // is null when the reply has no "value".
  json Value(const std::string& path, const json& body) {
    json reply = Call(path, body.dump());
    EXPECT_EQ(reply["_status"], 200) << path << ": " << reply.dump();
    return reply["value"];
  }

  json Ingest(const json& extra) {
    json body = {{"principal", kOwner}, {"knowledge_base_id", "kb1"}};
    // Keys in `extra` replace the defaults: passing knowledge_base_id "kb_missing" overrides
    // "kb1", while the principal stays kOwner.
    body.update(extra);
    return Value("/v1/ingest", body);
  }
  // Returns the whole reply and does not insist on status 200, so callers can read "code" and
  // "message" of a refusal.
  json GetJob(const std::string& id, const json& principal = kOwner) {
    return Call("/v1/jobs/get", json{{"principal", principal}, {"job_id", id}}.dump());
  }
  // Polls until the job is in a final phase (at most 20 s).
  json WaitDone(const std::string& id) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    json job;
    while (steady_clock::now() < deadline) {
      job = GetJob(id)["value"];
      if (job["phase"] == "succeeded" || job["phase"] == "failed") return job;
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Running out of time is reported here, and the last view seen is returned, so the caller's
    // own checks also show where the job stood.
    ADD_FAILURE() << "job " << id << " not done: " << job.dump();
    return job;
  }
  // The server's status once its counter `key` reads `want` (at most 5 s):
  // a worker counts a job just after the queue shows its final phase, so a
  // status read right after WaitDone may not have it yet.
  json StatusOnceCounted(const char* key, int want) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    json status = Value("/v1/fabric/status", json::object());
    // A timeout is not reported here. The caller gets the last status and must check the counter
    // itself.
    while (status[key] != want && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      status = Value("/v1/fabric/status", json::object());
    }
    return status;
  }
  // Joins the chunks in the order returned, with no separator, straight from the runtime. An exact
  // comparison works for short texts like those used here; text repeated across chunks would
  // appear twice.
  std::string ChunkText(const std::string& document_id) {
    ListChunksRequest request;
    request.principal.tenant_id = "t_a";
    request.principal.user_id = "alice";
    request.document_id = document_id;
    auto chunks = runtime_->ListChunks(request);
    std::string text;
    for (const ChunkInfo& chunk : chunks.value) text += chunk.text;
    return text;
  }

  fs::path dir_;
  std::unique_ptr<IKnowledgeRuntime> runtime_;
  std::unique_ptr<GatedRuntime> gated_;
  std::unique_ptr<FabricThread> server_;
};

TEST_F(FabricServerTest, IngestIsQueuedThenRunByAWorker) {
  Start(Options());
  Gate gate;
  // Set before the ingest is posted, otherwise a worker could finish the job before the test looks
  // at it.
  gated_->gate = &gate;
  const json queued = Ingest({{"filename", "a.txt"}, {"content", "queued ingest text alpha"}});
  EXPECT_EQ(queued["phase"], "queued");
  EXPECT_EQ(queued["progress"], 0.0);
  EXPECT_EQ(queued["idempotent_hit"], false);
  EXPECT_EQ(queued["chunk_count"], 0);
  EXPECT_EQ(queued["knowledge_base_id"], "kb1");
  EXPECT_EQ(queued["tenant_id"], "t_a");
  // Pins the number of fields in the job view, so adding or dropping one fails here.
  EXPECT_EQ(queued.size(), 11u);
  const std::string id = queued["id"];
  // rfind with start position 0 can match at the front alone, which makes this a prefix test.
  EXPECT_EQ(id.rfind("fq", 0), 0u);

  // Once a worker waits at the gate it is inside IngestFile, so the phase stays "running" until
  // the gate opens and the next checks do not race.
  ASSERT_TRUE(gate.WaitForWaiters(1));
  const json running = GetJob(id);
  EXPECT_EQ(running["value"]["phase"], "running");
  EXPECT_EQ(running["value"]["progress"], 0.2);
  EXPECT_EQ(running["value"]["knowledge_base_id"], "kb1");
  EXPECT_EQ(GetJob(id, kStranger)["message"], "tenant mismatch");
  EXPECT_EQ(GetJob(id, kStranger)["code"], "permission_denied");
  gate.Open();

  const json done = WaitDone(id);
  EXPECT_EQ(done["phase"], "succeeded");
  EXPECT_EQ(done["progress"], 1.0);
  ASSERT_NE(done["document_id"], "");
  EXPECT_GT(done["chunk_count"].get<int>(), 0);
  EXPECT_EQ(ChunkText(done["document_id"]), "queued ingest text alpha");

  // "succeeded" is the queue's own count, while "kr_fabric_succeeded" is raised by the worker a
  // moment later. Waiting for the later one makes both readable from a single status.
  const json status = StatusOnceCounted("kr_fabric_succeeded", 1);
  EXPECT_EQ(status["succeeded"], 1);
  EXPECT_EQ(status["kr_fabric_enqueued"], 1);
  EXPECT_EQ(status["kr_fabric_claimed"], 1);
  EXPECT_EQ(status["kr_fabric_succeeded"], 1);
  EXPECT_EQ(status["replica_id"], "replica-1");
  EXPECT_EQ(Value("/v1/metrics", json::object())["kr_fabric_succeeded"], 1);
  EXPECT_EQ(server_->Stop(), true);
  EXPECT_FALSE(server_->running);
}

TEST_F(FabricServerTest, StoredRequestsAreReadLikeDirectIngests) {
  Start(Options());
  struct Case {
    const char* name;
    json body;
    const char* text;
  };
  const Case cases[] = {
      {"base64 only", {{"content_base64", "YmFzZTY0IG9ubHkgYm9keQ=="}}, "base64 only body"},
      {"override wins",
       {{"filename", "b.txt"}, {"content", "plain"}, {"content_override", "override text wins"}},
       "override text wins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json done = WaitDone(Ingest(c.body)["id"]);
    ASSERT_EQ(done["phase"], "succeeded") << done.dump();
    // The stored text shows which field was read; the phase alone would be "succeeded" with the
    // wrong one too.
    EXPECT_EQ(ChunkText(done["document_id"]), c.text);
  }
  // A job the runtime refuses fails with the runtime's message.
  const json refused = WaitDone(
      Ingest({{"knowledge_base_id", "kb_missing"}, {"content", "x"}, {"filename", "x.txt"}})["id"]);
  // The ingest call itself answered 200, which Value checks. The missing base shows up when a
  // worker runs the job, not when it is queued.
  EXPECT_EQ(refused["phase"], "failed");
  EXPECT_NE(refused["error"], "");
}

TEST_F(FabricServerTest, PayloadsThatCannotBeReadFailTheirJobOnly) {
  Start(Options());
  // A second queue object on the same file stores what no client could post.
  FabricIngestQueue side;
  // Opened after Start, which has created the queue folder by then.
  ASSERT_TRUE(side.Open(Options().queue_db_path).ok());
  // Four ways to be unreadable: no JSON, JSON that is not an object, a field of the wrong type,
  // and a principal that is not an object. They are stored under tenant t_a so that kOwner may
  // look the jobs up.
  const std::string not_json = side.Enqueue("t_a", "not json").value.id;
  const std::string array = side.Enqueue("t_a", "[1,2]").value.id;
  const std::string wrong_type = side.Enqueue("t_a", R"({"path":5})").value.id;
  const std::string bad_principal = side.Enqueue("t_a", R"({"principal":"me"})").value.id;
  for (const std::string& id : {not_json, array, wrong_type, bad_principal}) {
    const json done = WaitDone(id);
    EXPECT_EQ(done["phase"], "failed") << id;
    EXPECT_EQ(done["error"], "invalid payload json") << id;
  }
  // An ordinary job after four failures shows that the workers outlived them.
  const json ok =
      WaitDone(Ingest({{"filename", "c.txt"}, {"content", "after the bad ones"}})["id"]);
  EXPECT_EQ(ok["phase"], "succeeded");
  EXPECT_EQ(StatusOnceCounted("kr_fabric_failed", 4)["kr_fabric_failed"], 4);
}

TEST_F(FabricServerTest, BadInputAnswers) {
  Start(Options());
  // Replies are compared byte for byte. The keys stand in alphabetical order because
  // nlohmann::json sorts object keys by default. The table below keeps pointers into this string,
  // so it must stay alive and unchanged.
  const std::string bad_json =
      R"({"code":"invalid_argument","message":"bad json","ok":false,"retryable":false})";
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* reply;  // the exact body
  };
  // For /v1/ingest, a body that is not a JSON object gives 400 with the error text, while an
  // object with a wrongly typed field gives 500 with an empty body. /v1/jobs/get gives the empty
  // 500 for an array as well.
  const Case cases[] = {
      {"/v1/ingest", "{not json", 400, bad_json.c_str()},
      {"/v1/ingest", "[1,2]", 400, bad_json.c_str()},
      {"/v1/ingest", "", 400, bad_json.c_str()},
      {"/v1/ingest", R"({"principal":"me"})", 500, ""},
      {"/v1/ingest", R"({"knowledge_base_id":7})", 500, ""},
      {"/v1/jobs/get", "[1]", 500, ""},
      {"/v1/jobs/get", R"({"job_id":"x","principal":[]})", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    httplib::Result reply = PostJson(server_->port(), c.path, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.reply);
  }
  // Adds up the five phases: a sum of 0 proves that none of the rejected posts left a job behind.
  const json status = Value("/v1/fabric/status", json::object());
  EXPECT_EQ(status["queued"].get<int>() + status["claimed"].get<int>() +
                status["running"].get<int>() + status["succeeded"].get<int>() +
                status["failed"].get<int>(),
            0);
  // An id the queue does not hold: what the runtime's GetJob answers.
  const json unknown = GetJob("job_unknown");
  Principal owner;
  owner.tenant_id = "t_a";
  owner.user_id = "alice";
  auto direct = runtime_->GetJob("job_unknown", owner);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(unknown["message"], direct.error.message);
  EXPECT_EQ(unknown["code"], KnowledgeErrorCodeName(direct.error.code));
  // The shared request guards hold here too.
  EXPECT_EQ(RawStatus(RawExchange(server_->port(),
                                  "POST /v1/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")),
            411);
  // The declared length of 2 matches the body `{}`, which leaves the foreign Host header as the
  // reason for the 403.
  EXPECT_EQ(RawStatus(RawExchange(server_->port(),
                                  "POST /v1/ingest HTTP/1.1\r\nHost: evil.example\r\n"
                                  "Content-Length: 2\r\n\r\n{}")),
            403);
  // The protocol's other routes call the runtime directly.
  httplib::Client client("127.0.0.1", server_->port());
  auto got = client.Get("/health");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body)["service"], "knowledge_runtime_fabric");
  // The one base is kb1, which SetUp created on the runtime without going through the server.
  const json bases = Value("/v1/bases/list", json{{"principal", kOwner}});
  EXPECT_EQ(bases.size(), 1u);
}

TEST_F(FabricServerTest, ZeroWorkersMeansTwoAndZeroLeaseMeansThirtySeconds) {
  FabricServerOptions options = Options();
  options.workers = 0;
  options.lease_ttl_ms = 0;
  Start(options);
  const json metrics = Value("/v1/metrics", json::object());
  for (const char* key :
       {"kr_fabric_enqueued", "kr_fabric_claimed", "kr_fabric_succeeded", "kr_fabric_failed"}) {
    EXPECT_EQ(metrics[key], 0) << key;
  }
  EXPECT_TRUE(metrics.contains("kr_requests") || metrics.size() > 4u);
  Gate gate;
  gated_->gate = &gate;
  // Two jobs are needed: with a single worker the second would stay queued and the gate would
  // never count two waiters.
  const std::string first = Ingest({{"filename", "1.txt"}, {"content", "one"}})["id"];
  const std::string second = Ingest({{"filename", "2.txt"}, {"content", "two"}})["id"];
  EXPECT_TRUE(gate.WaitForWaiters(2));  // both workers hold a job at once
  const json status = Value("/v1/fabric/status", json::object());
  // The status tells the values in effect, not the options as given.
  EXPECT_EQ(status["workers"], 2);
  EXPECT_EQ(status["lease_ttl_ms"], 30000);
  EXPECT_EQ(status["running"], 2);
  // Must come before WaitDone, since jobs held at the gate cannot reach a final phase.
  gate.Open();
  EXPECT_EQ(WaitDone(first)["phase"], "succeeded");
  EXPECT_EQ(WaitDone(second)["phase"], "succeeded");
}

// A job that runs five times its lease keeps its claim: the worker renews
// it while the job runs, so the other worker never claims it a second time.
TEST_F(FabricServerTest, AJobLongerThanItsLeaseIsClaimedOnce) {
  FabricServerOptions options = Options();
  // The second worker stays idle and is there to take the job should its lease run out.
  options.workers = 2;
  options.lease_ttl_ms = 300;
  Start(options);
  Gate gate;
  gated_->gate = &gate;
  const std::string id = Ingest({{"filename", "long.txt"}, {"content", "a long job"}})["id"];
  EXPECT_TRUE(gate.WaitForWaiters(1));
  // 1500 ms is five leases of 300 ms, so the claim survives this long if it is renewed along the
  // way.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const json status = Value("/v1/fabric/status", json::object());
  EXPECT_EQ(status["running"], 1);
  EXPECT_EQ(status["queued"], 0);
  // A lapsed lease would let the idle worker claim the job again and raise this to 2.
  EXPECT_EQ(status["kr_fabric_claimed"], 1);
  gate.Open();
  EXPECT_EQ(WaitDone(id)["phase"], "succeeded");
  const json after = StatusOnceCounted("kr_fabric_succeeded", 1);
  EXPECT_EQ(after["kr_fabric_claimed"], 1);
  EXPECT_EQ(after["kr_fabric_succeeded"], 1);
}

TEST_F(FabricServerTest, QueuedJobsSurviveARestart) {
  FabricServerOptions options = Options();
  {
    FabricIngestQueue early;
    // No server has run yet to create the folder, so the test does it before opening the file.
    fs::create_directories(fs::path(options.queue_db_path).parent_path());
    ASSERT_TRUE(early.Open(options.queue_db_path).ok());
    // The payload has the same shape as the body of a /v1/ingest post, stored as text.
    const json body = {{"principal", kOwner},
                       {"knowledge_base_id", "kb1"},
                       {"filename", "left.txt"},
                       {"content", "left from before"}};
    ASSERT_TRUE(early.Enqueue("t_a", body.dump()).ok());
  }
  Start(options);
  // The job's id was not kept, so the test watches the queue's count of succeeded jobs.
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  json status;
  while (steady_clock::now() < deadline) {
    status = Value("/v1/fabric/status", json::object());
    if (status["succeeded"] == 1) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(status["succeeded"], 1);
}

TEST_F(FabricServerTest, StartAndStop) {
  // Start, stop, start again.
  for (int round = 0; round < 2; ++round) {
    // Both rounds open the same queue file, and the second has to find the server's state cleared
    // by the first stop.
    Start(Options());
    EXPECT_EQ(server_->Stop(), true);
    EXPECT_FALSE(server_->running);
  }
  // A second start while one runs is refused and leaves the first alone.
  Start(Options());
  {
    FabricServerOptions other = Options();
    // A port and queue file of its own leave the running server as the reason for the refusal. The
    // missing file checked below shows that the call gave up before opening its queue.
    other.port = FreePort();
    other.queue_db_path = (dir_ / "other.sqlite").string();
    std::atomic<bool> flag{false};
    EXPECT_FALSE(StartKrFabricHttp(gated_.get(), other, &flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(fs::exists(dir_ / "other.sqlite"));
  }
  EXPECT_EQ(WaitDone(Ingest({{"filename", "s.txt"}, {"content", "still serving"}})["id"])["phase"],
            "succeeded");
  EXPECT_EQ(server_->Stop(), true);

  // Quick pairs: a stop right after the flag turns true (often before the
  // accept loop runs) still ends the start, and the port is free again.
  const int port = FreePort();
  for (int i = 0; i < 100; ++i) {
    FabricServerOptions options = Options();
    options.port = port;
    FabricThread quick(gated_.get(), options);
    while (!quick.running && !quick.Join(milliseconds(0))) std::this_thread::yield();
    const auto began = steady_clock::now();
    const std::optional<bool> result = quick.Stop(milliseconds(2000));
    // Fatal, because the next pair could not start while this server still runs.
    ASSERT_TRUE(result.has_value()) << "pair " << i << " did not stop";
    EXPECT_TRUE(*result) << "pair " << i;
    EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_FALSE(quick.running);
  }
  httplib::Server probe;
  EXPECT_TRUE(probe.bind_to_port("127.0.0.1", port));
}

TEST_F(FabricServerTest, StartFailures) {
  std::atomic<bool> flag{false};
  // These calls run on the test's own thread, which works because a failed start returns instead
  // of serving.
  EXPECT_FALSE(StartKrFabricHttp(nullptr, Options(), &flag));

  // A queue path that is a folder: false at once, the flag never set.
  FabricServerOptions folder = Options();
  folder.queue_db_path = dir_.string();
  folder.port = FreePort();
  EXPECT_FALSE(StartKrFabricHttp(gated_.get(), folder, &flag));
  EXPECT_FALSE(flag);

  // A port in use: false once the workers are joined, the flag false again.
  httplib::Server holder;
  // `holder` stays in scope to the end of the test, so the port remains taken during the start
  // below.
  const int taken = holder.bind_to_any_port("127.0.0.1");
  FabricServerOptions busy = Options();
  busy.port = taken;
  EXPECT_FALSE(StartKrFabricHttp(gated_.get(), busy, &flag));
  EXPECT_FALSE(flag);
  // The missing queue folder was created on the way.
  EXPECT_TRUE(fs::exists(busy.queue_db_path));
}

TEST_F(FabricServerTest, AnEmptyQueuePathOpensTheDefaultFileInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // The default file name is relative, so the working folder decides where it lands. That folder
  // belongs to the whole process, hence it is saved above and put back before TearDown deletes
  // `dir_`.
  fs::current_path(dir_);
  FabricServerOptions options = Options();
  options.queue_db_path.clear();
  Start(options);
  EXPECT_EQ(server_->Stop(), true);
  // Ends the server object while the working folder is still `dir_`, before the path is switched
  // back and the file is looked for.
  server_.reset();
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir_ / "fabric_queue.sqlite"));
}

}  // namespace
}  // namespace vexa::modules::knowledge::testing
