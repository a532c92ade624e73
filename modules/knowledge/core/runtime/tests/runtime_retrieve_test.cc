// Retrieve of the in-process runtime: the pipeline over the runtime's own
// SQLite file, metrics, the audit file and trace files in the data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "retrieval_test_support.h"
#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/retrieval/local_embedding_clients.h"
#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::BagOfWordsEmbeddingClient;
using testing::Request;

// Returns the lines without their newlines. A file that cannot be opened gives an empty vector,
// because getline fails at once, so the tests assert that the result is not empty before they call
// back() on it.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Tests set their fields of config_ first and then call Start, since the runtime is built from
// config_ there. Seeded rows go in through seed_ and are read back through runtime_, with the
// SQLite file as the one thing the two share.
class RuntimeRetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call takes no object, so this cache outlives a single fixture. Each test reuses the base
    // kb1 and the chunks c0 to c2, and entries left by an earlier test could be taken for this
    // one's.
    HnswCacheClear();
    std::random_device rd;
    // The random suffix keeps repeated or parallel runs out of each other's folder.
    dir_ = fs::temp_directory_path() / ("kr_runtime_retrieve_" + std::to_string(rd()));
    fs::create_directories(dir_);
    config_.data_dir = dir_.string();
  }
  void TearDown() override {
    // Both users of the SQLite file go before the folder does, because some platforms refuse to
    // delete an open file. The error_code overload keeps a failed clean-up from throwing.
    runtime_.reset();
    seed_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the runtime, makes a tenant-visible base through it and seeds
  // chunks (with embeddings from `seed_embedder`) through a second store on
  // the same file.
  void Start(std::shared_ptr<IKrEmbeddingClient> embedder,
             IKrEmbeddingClient* seed_embedder = nullptr) {
    KnowledgeRuntimeDependencies deps;
    deps.embedding_client = std::move(embedder);
    runtime_ = CreateKnowledgeRuntime(config_, std::move(deps));
    // The ASSERT macros need a function that returns void, which is why Start hands nothing back.
    // The runtime sets up the schema and the base before the second store adds rows that refer to
    // kb1.
    ASSERT_TRUE(runtime_->EnsureSchema().ok());
    CreateBaseRequest create;
    // Takes the principal from the same helper as the queries, so the base and the later Retrieve
    // calls belong to the same tenant.
    create.principal = Request("t1", "x").principal;
    create.name = "Policies";
    create.visibility = "tenant";
    create.knowledge_base_id = "kb1";
    auto base = runtime_->CreateBase(create);
    ASSERT_TRUE(base.ok()) << base.error.message;

    seed_ = NewSqliteKrStore();
    // The name must be that of the runtime's own database file in data_dir. With another name the
    // rows would land in a separate database and Retrieve would find no chunks.
    ASSERT_TRUE(seed_->Open((dir_ / "edge.sqlite").string()).ok());
    ASSERT_TRUE(seed_->EnsureSchema().ok());
    DocumentRow doc;
    doc.id = "doc1";
    doc.knowledge_base_id = "kb1";
    doc.tenant_id = "t1";
    doc.title = "Refund Rules";
    doc.status = "indexed";
    ASSERT_TRUE(seed_->InsertDocument(doc).ok());
    // For the query "refund desk", c2 holds both words, c0 holds only the different word
    // "refunds", and c1 holds neither. That makes c2 the clear first hit.
    const std::vector<std::string> texts = {"refunds are paid within ten days",
                                            "delivery takes a week", "refund desk hours"};
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string chunk = "c" + std::to_string(i);
      ASSERT_TRUE(
          seed_->InsertChunk(chunk, "doc1", "kb1", "t1", static_cast<int>(i), texts[i], 1, "{}")
              .ok());
      // Without a seed embedder the chunks are stored with no vectors, which is enough for the
      // quota test.
      if (seed_embedder != nullptr) {
        EmbedRequest request;
        request.text = texts[i];
        auto v = seed_embedder->Embed(request);
        ASSERT_TRUE(v.ok());
        // Model and dims are stored as the embedder reports them, so the rows agree with the query
        // vectors when a test uses one client for both.
        ASSERT_TRUE(
            seed_->InsertEmbedding(chunk, "", v.value.model, v.value.dims, v.value.vector, 1).ok());
      }
    }
  }

  // at() throws on a missing key, so a metric that is not reported fails the test instead of
  // reading as 0.
  int64_t Metric(const char* name) { return runtime_->Metrics().at(name).get<int64_t>(); }

  fs::path dir_;
  KnowledgeRuntimeConfig config_;
  std::unique_ptr<IKnowledgeRuntime> runtime_;
  std::unique_ptr<IKrStore> seed_;
};

TEST_F(RuntimeRetrieveTest, AnswersR1AndWritesAuditAndTraceFiles) {
  config_.write_trace_files = true;
  auto embedder = std::make_shared<BagOfWordsEmbeddingClient>(32);
  // Start moves its own copy of the shared pointer into the runtime. The copy held here keeps the
  // raw pointer valid while the chunks are seeded.
  Start(embedder, embedder.get());
  const auto answer = runtime_->Retrieve(Request("t1", "refund desk"));
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  const RetrieveResponse& r = answer.value;
  EXPECT_EQ(r.strategy_applied, "R1");
  EXPECT_FALSE(r.degraded);
  ASSERT_FALSE(r.evidence.empty());
  EXPECT_EQ(r.evidence[0].chunk_id, "c2");
  EXPECT_EQ(r.evidence[0].cite, "doc1#c2");
  EXPECT_EQ(r.evidence[0].title, "Refund Rules");
  // The context opens with the cite in brackets and the title on one line, then the chunk text on
  // the next.
  EXPECT_THAT(r.context_text, ::testing::StartsWith("[doc1#c2] Refund Rules\nrefund desk hours"));

  EXPECT_EQ(Metric("kr_retrieve"), 1);
  EXPECT_EQ(Metric("kr_retrieve_degraded"), 0);
  // The reference is relative to the data folder, so joining it to dir_ below opens the file.
  ASSERT_EQ(r.trace_ref, "traces/" + r.request_id + ".json");
  const auto trace = nlohmann::json::parse(std::ifstream(dir_ / r.trace_ref));
  EXPECT_EQ(trace["request_id"], r.request_id);
  EXPECT_EQ(trace["strategy_applied"], "R1");

  const auto audit = Lines(dir_ / "audit.jsonl");
  // The last line belongs to the latest call, whatever the set-up calls may have written before
  // it.
  ASSERT_FALSE(audit.empty());
  const auto line = nlohmann::json::parse(audit.back());
  EXPECT_EQ(line["event"], "retrieve");
  EXPECT_EQ(line["tenant_id"], "t1");
  EXPECT_EQ(line["detail"]["trace_ref"], r.trace_ref);
  EXPECT_EQ(line["detail"]["hits"], r.evidence.size());
}

// The chunks do have stored vectors here, yet the vector stage must be skipped because the client
// is the hash stub. ElementsAre also fails on a second reason, so the skip has to be reported
// exactly once, and evidence must still come from the rest of the pipeline.
TEST_F(RuntimeRetrieveTest, HashStubGivesR0WithOneEmbeddingUnavailable) {
  auto stub = std::make_shared<HashStubEmbeddingClient>(64);
  Start(stub, stub.get());
  const auto answer = runtime_->Retrieve(Request("t1", "refund"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value.strategy_applied, "R0");
  EXPECT_THAT(answer.value.degraded_reasons, ::testing::ElementsAre("embedding_unavailable"));
  EXPECT_THAT(answer.value.trace.stages, ::testing::Contains("vector_skipped_hash_stub"));
  EXPECT_FALSE(answer.value.evidence.empty());
  EXPECT_EQ(Metric("kr_retrieve_degraded"), 1);
}

TEST_F(RuntimeRetrieveTest, QuotaRefusalIsAuditedAndCounted) {
  // With a quota of 2 the first two calls pass and the third is refused.
  config_.daily_retrieve_quota = 2;
  Start(std::make_shared<BagOfWordsEmbeddingClient>(32));
  ASSERT_TRUE(runtime_->Retrieve(Request("t1", "refund")).ok());
  ASSERT_TRUE(runtime_->Retrieve(Request("t1", "refund")).ok());
  const auto refused = runtime_->Retrieve(Request("t1", "refund"));
  EXPECT_EQ(refused.error.code, KnowledgeErrorCode::kQuotaExceeded);
  EXPECT_EQ(Metric("kr_quota_exceeded"), 1);
  // The refused call goes to kr_quota_exceeded and leaves kr_retrieve at 2.
  EXPECT_EQ(Metric("kr_retrieve"), 2);
  const auto audit = Lines(dir_ / "audit.jsonl");
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(nlohmann::json::parse(audit.back())["event"], "retrieve_quota_exceeded");
}

}  // namespace
}  // namespace vexa::modules::knowledge
