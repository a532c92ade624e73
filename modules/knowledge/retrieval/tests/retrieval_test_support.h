// Test clients and a store fixture for the retrieval tests: an embedding
// client whose vectors carry meaning (hashed bags of words), scripted
// embedding and rerank clients, and a real SQLite store in a temporary
// folder with helpers that seed bases, documents, chunks and embeddings.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_RETRIEVAL_TEST_SUPPORT_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_RETRIEVAL_TEST_SUPPORT_H_

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bag_of_words.h"
#include "src/retrieve_pipeline.h"
#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge::testing {

class BagOfWordsEmbeddingClient : public IKrEmbeddingClient {
 public:
  explicit BagOfWordsEmbeddingClient(int dims = 64) : dims_(dims) {}
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override;
  const char* BackendName() const override { return "bag_of_words_test"; }
  std::atomic<int> calls{0};

 private:
  int dims_;
};

// Fails every call with unavailable "embed: down".
class FailingEmbeddingClient : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override;
};

// Returns the scripted hits (or the scripted failure) and records requests.
class ScriptedRerankClient : public IKrRerankClient {
 public:
  KnowledgeStatusOr<RerankResult> Rerank(const RerankRequest& request) override;
  const char* BackendName() const override { return "scripted"; }

  std::vector<RerankHit> hits;
  bool fail = false;
  std::vector<RerankRequest> seen;
};

RerankHit Hit(int index, double score);

// A real SQLite store in a fresh temporary folder, removed afterwards.
class StoreFixture {
 public:
  StoreFixture();
  ~StoreFixture();

  IKrStore& store() { return *store_; }
  const std::filesystem::path& dir() const { return dir_; }

  // A base visible to every principal of its tenant (unless `visibility`
  // says otherwise), updated at `updated_at_ms`.
  void AddBase(const std::string& id, const std::string& tenant,
               const std::string& visibility = "tenant", int64_t updated_at_ms = 1000);
  // A document with one chunk per text: chunk ids <doc>-c<i>, object ids
  // <doc>-o<i>, title `title`. With `embedder`, each chunk also gets its
  // embedding.
  void AddDocument(const std::string& doc, const std::string& kb, const std::string& tenant,
                   const std::string& title, const std::vector<std::string>& texts,
                   IKrEmbeddingClient* embedder = nullptr);
  void AddEmbedding(const std::string& chunk, const std::string& object,
                    const std::vector<float>& vector);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<IKrStore> store_;
};

// The runtime side of the pipeline in a test: counters, audit lines and
// trace files recorded in memory.
class FakeRuntime {
 public:
  FakeRuntime(IKrStore& store, KnowledgeRuntimeConfig config = {});

  KnowledgeStatusOr<RetrieveResponse> Retrieve(const RetrieveRequest& request);

  int64_t counter(KrCounter c) const;
  struct AuditLine {
    std::string event;
    nlohmann::json detail;
    int64_t retrieve_count;  // kr_retrieve when the line was written
  };
  std::vector<AuditLine> audits() const;
  std::vector<RetrievalTrace> traces() const;

  KnowledgeRuntimeConfig config;
  std::shared_ptr<IKrEmbeddingClient> embedder;
  std::shared_ptr<IKrRerankClient> reranker;

 private:
  IKrStore& store_;
  KrCounters counters_;
  mutable std::mutex mu_;
  std::vector<AuditLine> audits_;
  std::vector<RetrievalTrace> traces_;
};

RetrieveRequest Request(const std::string& tenant, const std::string& query,
                        std::vector<std::string> bases = {});

// The chunk ids of the evidence, in order.
std::vector<std::string> ChunkIds(const std::vector<Evidence>& evidence);

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_TESTS_RETRIEVAL_TEST_SUPPORT_H_
