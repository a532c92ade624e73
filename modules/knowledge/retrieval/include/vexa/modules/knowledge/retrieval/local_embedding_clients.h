// The embedding clients that talk to no model service: a deterministic hash
// stub, and a wrapper that answers from a fallback client whenever its
// primary fails. Both accept concurrent calls.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_LOCAL_EMBEDDING_CLIENTS_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_LOCAL_EMBEDDING_CLIENTS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/model_clients.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// A unit vector made from the 64-bit FNV-1a hash of the text: the same text
// gives the same vector on every machine, whatever model or tenant the
// request names. The result's model is always "hash-stub", which retrieval
// recognises and leaves out of vector search. Stateless.
class VEXA_KR_API HashStubEmbeddingClient : public IKrEmbeddingClient {
 public:
  // dims of 0 or less means 64.
  explicit HashStubEmbeddingClient(int dims);

  // invalid_argument "embed text empty" for an empty text.
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override;
  const char* BackendName() const override;  // "hash_stub"

 private:
  int32_t dims_;
};

// Answers from the primary, and from the fallback whenever the primary
// fails (the primary's error is dropped); the primary is tried again on
// every call. The first primary failure while a fallback exists writes one
// "[kr-embed] " line to standard error; no later one does.
class VEXA_KR_API FallbackEmbeddingClient : public IKrEmbeddingClient {
 public:
  // Either pointer may be empty; the client shares ownership of both.
  FallbackEmbeddingClient(std::shared_ptr<IKrEmbeddingClient> primary,
                          std::shared_ptr<IKrEmbeddingClient> fallback);

  // The fallback's outcome after a primary failure; unavailable "embed
  // fallback missing" (retryable) when there is no fallback to ask.
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) override;
  // The name of the client that answered the most recent call: the
  // fallback's after a primary failure, else the primary's, else "fallback".
  const char* BackendName() const override;
  // As Embed, with the wrapped clients' EmbedBatch.
  KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests) override;

 private:
  template <typename Result, typename Call>
  Result Answer(Call call, const char* line_format);
  // Records a primary failure and reports it once.
  void NotePrimaryFailure(const std::string& message, const char* line_format);
  void NotePrimarySuccess();

  std::shared_ptr<IKrEmbeddingClient> primary_;
  std::shared_ptr<IKrEmbeddingClient> fallback_;
  mutable std::mutex mu_;        // guards using_fallback_ and last_error_
  bool using_fallback_ = false;  // the last call went past the primary
  std::atomic<bool> warned_{false};
  std::string last_error_;  // message of the primary's latest failure
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_LOCAL_EMBEDDING_CLIENTS_H_
