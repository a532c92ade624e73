/*
 * Gives retrieval tests a real SQLite store in a temporary directory, predictable embedding and
 * rerank clients, and a runtime that runs RunRetrieve over them. StoreFixture opens the store and
 * creates the schema when constructed; AddBase must come before AddDocument, whose rows refer to
 * the source that AddBase inserts. FakeRuntime passes its config, clients and counters to
 * RunRetrieve and collects the audit lines and traces reported back. One mutex guards both lists,
 * and tests read them as copies.
 */
#include "retrieval_test_support.h"

#include <gtest/gtest.h>

#include <random>

#include "vexa/modules/knowledge/store/sqlite_kr_store.h"

namespace vexa::modules::knowledge::testing {

namespace {

std::filesystem::path FreshTempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto dir = base / ("kr_retrieval_test_" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false when the directory already exists, so a name that is taken
    // leads to another try and no two fixtures share a directory. Other errors throw, which ends
    // the loop.
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

}  // namespace

KnowledgeStatusOr<EmbedResult> BagOfWordsEmbeddingClient::Embed(const EmbedRequest& request) {
  // Counted before the check, so a rejected empty text is a call too.
  ++calls;
  if (request.text.empty()) {
    return KnowledgeStatusOr<EmbedResult>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, "embed text empty"));
  }
  EmbedResult result;
  // The name carries the dimension, such as bow-test-64 for 64; the model named in the request is
  // not used.
  result.model = "bow-test-" + std::to_string(dims_);
  result.vector = BagOfWordsVector(request.text, dims_);
  result.dims = dims_;
  return KnowledgeStatusOr<EmbedResult>::Ok(std::move(result));
}

KnowledgeStatusOr<EmbedResult> FailingEmbeddingClient::Embed(const EmbedRequest&) {
  return KnowledgeStatusOr<EmbedResult>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "embed: down", true));
}

KnowledgeStatusOr<RerankResult> ScriptedRerankClient::Rerank(const RerankRequest& request) {
  // The request is kept before the failure branch, so tests can inspect it in both cases.
  seen.push_back(request);
  if (fail) {
    return KnowledgeStatusOr<RerankResult>::Fail(
        KnowledgeError::Make(KnowledgeErrorCode::kUnavailable, "rerank: down", true));
  }
  RerankResult result;
  result.model = "scripted";
  // The scripted hits go out as they stand, without regard to the request's documents or top_n,
  // and are copied so that they serve later calls too.
  result.hits = hits;
  return KnowledgeStatusOr<RerankResult>::Ok(std::move(result));
}

RerankHit Hit(int index, double score) {
  RerankHit hit;
  hit.index = index;
  hit.score = score;
  return hit;
}

// Failures are reported with EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow.
StoreFixture::StoreFixture() : dir_(FreshTempDir()), store_(NewSqliteKrStore()) {
  auto opened = store_->Open((dir_ / "edge.sqlite").string());
  EXPECT_TRUE(opened.ok()) << opened.error.message;
  auto schema = store_->EnsureSchema();
  EXPECT_TRUE(schema.ok()) << schema.error.message;
}

StoreFixture::~StoreFixture() {
  // The store goes first so that its database file is closed before the directory is deleted.
  store_.reset();
  std::error_code ignored;
  // The overload with an error code does not throw, so a failed cleanup can't escape from the
  // destructor.
  std::filesystem::remove_all(dir_, ignored);
}

void StoreFixture::AddBase(const std::string& id, const std::string& tenant,
                           const std::string& visibility, int64_t updated_at_ms) {
  KnowledgeBase base;
  base.id = id;
  base.tenant_id = tenant;
  base.name = id;
  base.visibility = visibility;
  base.status = "active";
  base.created_at_ms = updated_at_ms;
  base.updated_at_ms = updated_at_ms;
  auto inserted = store_->InsertBase(base);
  ASSERT_TRUE(inserted.ok()) << inserted.error.message;
  // AddDocument builds the same "src-" id from the base id, so the two must stay in step.
  ASSERT_TRUE(store_->InsertSource("src-" + id, id, tenant, "default").ok());
}

void StoreFixture::AddDocument(const std::string& doc, const std::string& kb,
                               const std::string& tenant, const std::string& title,
                               const std::vector<std::string>& texts,
                               IKrEmbeddingClient* embedder) {
  DocumentRow row;
  row.id = doc;
  row.knowledge_base_id = kb;
  row.source_id = "src-" + kb;
  row.tenant_id = tenant;
  row.title = title;
  row.mime = "text/plain";
  row.status = "indexed";
  auto inserted = store_->InsertDocument(row);
  ASSERT_TRUE(inserted.ok()) << inserted.error.message;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Chunks and objects are numbered alike: the first text of d1 becomes chunk d1-c0 and object
    // d1-o0.
    const std::string chunk = doc + "-c" + std::to_string(i);
    const std::string object = doc + "-o" + std::to_string(i);
    ASSERT_TRUE(
        store_->InsertChunk(chunk, doc, kb, tenant, static_cast<int>(i), texts[i], 1, "{}").ok());
    KnowledgeObject obj;
    obj.id = object;
    obj.knowledge_base_id = kb;
    obj.source_id = "src-" + kb;
    obj.tenant_id = tenant;
    obj.type = "chunk";
    obj.title = title;
    obj.text = texts[i];
    obj.document_id = doc;
    obj.chunk_id = chunk;
    ASSERT_TRUE(store_->InsertObject(obj).ok());
    // Without an embedder the texts are stored with no vectors.
    if (embedder != nullptr) {
      EmbedRequest request;
      request.text = texts[i];
      auto embedded = embedder->Embed(request);
      ASSERT_TRUE(embedded.ok());
      AddEmbedding(chunk, object, embedded.value.vector);
    }
  }
}

void StoreFixture::AddEmbedding(const std::string& chunk, const std::string& object,
                                const std::vector<float>& vector) {
  // The dimension is taken from the vector itself, so a test can store a handmade one of any
  // length. The model name is fixed, whichever embedder made the vector.
  auto stored = store_->InsertEmbedding(chunk, object, "test-model",
                                        static_cast<int>(vector.size()), vector, 1);
  ASSERT_TRUE(stored.ok()) << stored.error.message;
}

FakeRuntime::FakeRuntime(IKrStore& store, KnowledgeRuntimeConfig config_in)
    : config(std::move(config_in)), store_(store) {}

KnowledgeStatusOr<RetrieveResponse> FakeRuntime::Retrieve(const RetrieveRequest& request) {
  // The context is built anew for each call, so a config, embedder or reranker changed between
  // calls takes effect on the next one. The callbacks capture this and fill the runtime's own
  // lists; the date is fixed, so results don't depend on the day.
  const KrPipelineContext context{
      config,
      store_,
      embedder.get(),
      reranker.get(),
      counters_,
      [this](const char* event, const Principal&, nlohmann::json detail) {
        std::lock_guard<std::mutex> lock(mu_);
        // Stores the retrieve counter as it stands at this moment, which lets a test check whether
        // it was raised before the audit.
        audits_.push_back({event, std::move(detail), counter(KrCounter::kRetrieve)});
      },
      [] { return std::string("20240102"); },
      [this](const RetrievalTrace& trace) {
        std::lock_guard<std::mutex> lock(mu_);
        traces_.push_back(trace);
      },
  };
  return RunRetrieve(context, request);
}

int64_t FakeRuntime::counter(KrCounter c) const { return counters_.Value(c); }

std::vector<FakeRuntime::AuditLine> FakeRuntime::audits() const {
  // The copy is made under the lock, so the caller can walk through it while further calls add
  // lines.
  std::lock_guard<std::mutex> lock(mu_);
  return audits_;
}

std::vector<RetrievalTrace> FakeRuntime::traces() const {
  std::lock_guard<std::mutex> lock(mu_);
  return traces_;
}

RetrieveRequest Request(const std::string& tenant, const std::string& query,
                        std::vector<std::string> bases) {
  RetrieveRequest request;
  request.principal.tenant_id = tenant;
  request.principal.user_id = "u1";
  request.query = query;
  request.knowledge_base_ids = std::move(bases);
  return request;
}

std::vector<std::string> ChunkIds(const std::vector<Evidence>& evidence) {
  std::vector<std::string> ids;
  // There is no fallback to the object id: evidence without a chunk id gives an empty string, and
  // positions still match the input.
  for (const Evidence& e : evidence) ids.push_back(e.chunk_id);
  return ids;
}

}  // namespace vexa::modules::knowledge::testing
