// Retrieve of the in-process runtime over text that went in through the
// runtime's own IngestFile (chunking, full-text rows and embeddings from the
// bag-of-words test client), and Retrieve running while an ingest holds the
// runtime mutex.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "retrieval_test_support.h"
#include "src/embedding_row_cache.h"
#include "src/rank_fusion.h"
#include "src/vector_search_internal.h"
#include "vexa/modules/knowledge/core/runtime.h"

namespace vexa::modules::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::BagOfWordsEmbeddingClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::Request;
using ::testing::StartsWith;

// An upper limit for the gate, for WaitForWaiter and for the wait on a concurrent Retrieve. A
// condition that is met earlier ends the wait at once, so a passing run doesn't spend this time.
constexpr auto kBoundedWait = std::chrono::seconds(20);

// Three sections that the semantic chunker keeps apart (each is above the
// minimum chunk size).
constexpr const char* kHandbook =
    "# Refunds\n\n"
    "Refunds are paid back to the original card within ten working days after the returned "
    "parcel reaches our warehouse. A refund for a damaged item needs a photo of the damage. "
    "Refunds for gift cards are not possible; the card balance stays usable for three years.\n\n"
    "# Shipping\n\n"
    "Parcels leave the warehouse on the next working day. Standard shipping takes three to five "
    "days inside the country; express shipping arrives the next day when ordered before noon. "
    "Shipping abroad takes up to two weeks and customs fees are paid by the receiver.\n\n"
    "# Warranty\n\n"
    "Every device carries a two year warranty from the day of delivery. A warranty claim needs "
    "the order number and a short description of the fault. Batteries are covered for one year "
    "only, and damage caused by water or falls is not covered by the warranty at all.\n";

// Shares "warranty" with the handbook, but "extended" and "repairs" occur only here, so a query
// with those words can tell the two documents apart.
constexpr const char* kWarrantyAddendum =
    "# Extended warranty\n\n"
    "An extended warranty adds three more years of cover for repairs. The extended warranty can "
    "be bought within thirty days of delivery and moves with the device when it is sold on. "
    "Claims under the extended warranty follow the same steps as ordinary warranty claims.\n";

// The bag-of-words client whose batches (the ingest's embedding calls) wait
// while the gate is closed. Single embeddings (a retrieval's query) never
// wait. Every wait is bounded so that a broken test ends.
class GatedEmbeddingClient : public BagOfWordsEmbeddingClient {
 public:
  explicit GatedEmbeddingClient(int dims) : BagOfWordsEmbeddingClient(dims) {}

  // The inner block lets go of mu_ before the base class computes the embeddings, so the gate is
  // never held during that work.
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) {
        // Raised under mu_ before the notification, so WaitForWaiter finds a count above zero when
        // it wakes.
        ++waiting_;
        changed_.notify_all();
        // The wait releases mu_, which lets Open() and waiting() get in. Its result is ignored:
        // after a timeout the batch goes on as if the gate were open.
        changed_.wait_for(lock, kBoundedWait, [this] { return !closed_; });
        --waiting_;
      }
    }
    return BagOfWordsEmbeddingClient::EmbedBatch(requests);
  }

  // Stops only batches that start afterwards. Nothing waits for the gate to close, so no
  // notification is needed.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  // Opening an open gate changes nothing, which lets TearDown call this whatever the test did
  // before.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
    changed_.notify_all();
  }
  // Returns true at once if a batch is already held, and false when the time runs out. It shares
  // changed_ with the held batches, hence notify_all on each change.
  bool WaitForWaiter() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kBoundedWait, [this] { return waiting_ > 0; });
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  // Guards closed_ and waiting_; both are read and written only with it held.
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  int waiting_ = 0;
};

// Gives each test a runtime on its own folder with one base, "kb1". The test keeps a second
// reference to the embedding client so that it can work the gate while the runtime uses it.
class RuntimeIngestRetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches are cleared without naming a runtime, and each test reuses the id "kb1", so
    // entries left by an earlier test must not reach the vector_rows counts.
    HnswCacheClear();
    EmbeddingRowCacheClear();
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("kr_ingest_retrieve_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    config_.data_dir = dir_.string();
    embedder_ = std::make_shared<GatedEmbeddingClient>(64);
    KnowledgeRuntimeDependencies deps;
    deps.embedding_client = embedder_;
    runtime_ = CreateKnowledgeRuntime(config_, std::move(deps));
    ASSERT_TRUE(runtime_->EnsureSchema().ok());
    CreateBaseRequest create;
    create.principal = Request("t1", "x").principal;
    create.name = "Handbook";
    create.visibility = "tenant";
    create.knowledge_base_id = "kb1";
    auto base = runtime_->CreateBase(create);
    ASSERT_TRUE(base.ok()) << base.error.message;
  }
  void TearDown() override {
    // Order matters: release any held batch, destroy the runtime, then delete the folder it worked
    // in. The error_code overload keeps a failed clean-up from throwing.
    embedder_->Open();
    runtime_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Passes the text in content_override, so the path is only a name and no file is written here.
  // It asserts nothing itself, which lets a second thread call it and hand the status back.
  KnowledgeStatusOr<IngestJob> Ingest(const std::string& text, const std::string& title) {
    IngestFileRequest request;
    request.principal = Request("t1", "x").principal;
    request.knowledge_base_id = "kb1";
    request.path = title + ".md";
    request.title = title;
    request.content_override = text;
    return runtime_->IngestFile(request);
  }

  fs::path dir_;
  KnowledgeRuntimeConfig config_;
  std::shared_ptr<GatedEmbeddingClient> embedder_;
  std::unique_ptr<IKnowledgeRuntime> runtime_;
};

TEST_F(RuntimeIngestRetrieveTest, R1OverIngestedTextGivesFusedCitedEvidenceWithinBudget) {
  const auto job = Ingest(kHandbook, "Customer Handbook");
  ASSERT_TRUE(job.ok()) << job.error.message;
  ASSERT_EQ(job.value.phase, "succeeded");
  ASSERT_GE(job.value.chunk_count, 3);

  RetrieveRequest request = Request("t1", "how long until a refund is paid");
  // Each section's prose is well over 150 characters, so the per-hit limit has something to cut.
  // Three hits of 150 would make 450, so the total of 400 can bind as well.
  request.max_chars_per_hit = 150;
  request.max_total_chars = 400;
  const auto answer = runtime_->Retrieve(request);
  ASSERT_TRUE(answer.ok()) << answer.error.message;
  const RetrieveResponse& r = answer.value;

  EXPECT_EQ(r.strategy_applied, "R1");
  EXPECT_FALSE(r.degraded);
  EXPECT_TRUE(r.degraded_reasons.empty());
  // Both lists contributed before fusion.
  EXPECT_GT(r.trace.fts_candidates, 0);
  EXPECT_GT(r.trace.vec_candidates, 0);
  EXPECT_THAT(r.trace.stages, Contains("vector_brute"));
  EXPECT_THAT(r.trace.stages, Contains("merge"));
  EXPECT_EQ(r.embedding_model_id, "bow-test-64");

  ASSERT_FALSE(r.evidence.empty());
  // This phrase opens the section's prose, so it survives a cut at 150 characters.
  EXPECT_THAT(r.evidence[0].text, HasSubstr("Refunds are paid"));
  size_t total = 0;
  for (const Evidence& e : r.evidence) {
    SCOPED_TRACE(e.chunk_id);
    EXPECT_EQ(e.document_id, job.value.document_id);
    EXPECT_EQ(e.knowledge_base_id, "kb1");
    EXPECT_EQ(e.cite, MakeCite(e.document_id, e.chunk_id));
    EXPECT_EQ(e.title, "Customer Handbook");
    EXPECT_LE(e.text.size(), 150u);
    total += e.text.size();
  }
  EXPECT_LE(total, 400u);
  // Checked apart from the sum above because the context also carries a cite and title line before
  // the evidence text.
  EXPECT_LE(r.context_text.size(), 400u);
  EXPECT_THAT(r.context_text, StartsWith("[" + r.evidence[0].cite + "] Customer Handbook\n"));
  EXPECT_THAT(r.context_text, HasSubstr(r.evidence[0].text));
}

TEST_F(RuntimeIngestRetrieveTest, RetrieveAnswersWhileAnIngestWaitsOnItsEmbeddingClient) {
  const auto first = Ingest(kHandbook, "Customer Handbook");
  ASSERT_TRUE(first.ok()) << first.error.message;
  const int first_chunks = first.value.chunk_count;

  // The second ingest takes the runtime mutex and stops in its first batch.
  embedder_->Close();
  KnowledgeStatusOr<IngestJob> second;
  // The thread writes `second`, so nothing may read it until the join.
  std::thread ingest([&] { second = Ingest(kWarrantyAddendum, "Warranty Addendum"); });
  // FAIL() returns from the test, and destroying a std::thread that is still joinable ends the
  // process. The gate is therefore opened and the thread joined first.
  if (!embedder_->WaitForWaiter()) {
    embedder_->Open();
    ingest.join();
    FAIL() << "the ingest never reached its embedding client";
  }

  // The async policy forces a thread of its own; a deferred call would never report ready from
  // wait_for.
  auto pending = std::async(std::launch::async,
                            [&] { return runtime_->Retrieve(Request("t1", "refund card")); });
  const bool answered = pending.wait_for(kBoundedWait) == std::future_status::ready;
  // Read before the gate opens. A Retrieve that was blocked could still finish once the gate's own
  // wait timed out; the count would then be 0 instead of 1 and give that away.
  const int still_waiting = embedder_->waiting();
  embedder_->Open();
  ingest.join();
  ASSERT_TRUE(answered) << "Retrieve waited for the ingest";
  EXPECT_EQ(still_waiting, 1);

  const auto during = pending.get();
  ASSERT_TRUE(during.ok()) << during.error.message;
  EXPECT_EQ(during.value.strategy_applied, "R1");
  ASSERT_FALSE(during.value.evidence.empty());
  EXPECT_EQ(during.value.evidence[0].document_id, first.value.document_id);
  // One embedding row per chunk of the first document: the held ingest has added none yet.
  EXPECT_THAT(during.value.trace.stages, Contains("vector_rows:" + std::to_string(first_chunks)));

  ASSERT_TRUE(second.ok()) << second.error.message;
  EXPECT_EQ(second.value.phase, "succeeded");
  // The ingest's embeddings are searched afterwards: the rows read during
  // the ingest are not served again.
  const auto after = runtime_->Retrieve(Request("t1", "extended warranty repairs"));
  ASSERT_TRUE(after.ok());
  // With 3 chunks from the first ingest and 1 from the second, this would expect "vector_rows:4";
  // a stale row set would still say 3.
  EXPECT_THAT(after.value.trace.stages,
              Contains("vector_rows:" + std::to_string(first_chunks + second.value.chunk_count)));
  ASSERT_FALSE(after.value.evidence.empty());
  EXPECT_EQ(after.value.evidence[0].document_id, second.value.document_id);
}

}  // namespace
}  // namespace vexa::modules::knowledge
