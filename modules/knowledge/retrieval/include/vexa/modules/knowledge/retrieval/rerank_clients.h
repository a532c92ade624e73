// Rerank clients that need no rerank service: cosine similarity of
// embeddings from any embedding client, and plain word overlap.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_RERANK_CLIENTS_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_RERANK_CLIENTS_H_

#include <memory>
#include <string>

#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Scores each document by the cosine of its embedding and the query's. One
// Embed call for the query and one per document (cut to 4000 bytes at a
// character boundary); a document whose embedding fails scores 0. Safe to
// share between threads as far as the embedding client is.
class VEXA_KR_API EmbeddingCosineRerankClient final : public IKrRerankClient {
 public:
  // `embedding_client` may be empty (every rerank then fails); `model` is
  // used when a request names none and may be empty.
  EmbeddingCosineRerankClient(std::shared_ptr<IKrEmbeddingClient> embedding_client,
                              std::string model);
  ~EmbeddingCosineRerankClient() override;

  KnowledgeStatusOr<RerankResult> Rerank(const RerankRequest& request) override;
  // "embedding_cosine".
  const char* BackendName() const override;

 private:
  std::shared_ptr<IKrEmbeddingClient> embedding_client_;
  std::string model_;
};

// Scores each document by how many of its words occur among the query's
// distinct words, divided by their number. Never fails; no state.
class VEXA_KR_API LexicalStubRerankClient final : public IKrRerankClient {
 public:
  LexicalStubRerankClient();
  ~LexicalStubRerankClient() override;

  KnowledgeStatusOr<RerankResult> Rerank(const RerankRequest& request) override;
  // "lexical_stub".
  const char* BackendName() const override;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_RERANK_CLIENTS_H_
