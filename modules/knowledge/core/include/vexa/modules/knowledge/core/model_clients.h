// Contracts of the embedding and rerank clients. The host builds the clients
// and hands them to the runtime; retrieval and ingest call them. Every
// implementation must accept concurrent calls.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_MODEL_CLIENTS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_MODEL_CLIENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// One text to embed.
struct VEXA_KR_API EmbedRequest {
  // Empty: the client's configured model, else its built-in default.
  std::string model;
  // UTF-8; every client refuses an empty text.
  std::string text;
  // Filled by callers; no embedding client reads it.
  std::string tenant_id;

  VEXA_KR_RECORD_MEMBERS(EmbedRequest);
};

// One vector.
struct VEXA_KR_API EmbedResult {
  std::string model;
  int32_t dims = 0;  // vector.size() on success
  std::vector<float> vector;

  VEXA_KR_RECORD_MEMBERS(EmbedResult);
};

struct VEXA_KR_API RerankRequest {
  // Empty: the client's configured model or built-in default.
  std::string model;
  std::string query;
  // Candidate texts in the caller's order; a hit's index points here.
  std::vector<std::string> documents;
  std::string tenant_id;
  // Greater than 0: at most this many hits; otherwise all.
  int32_t top_n = 0;

  VEXA_KR_RECORD_MEMBERS(RerankRequest);
};

struct VEXA_KR_API RerankHit {
  // Position in the request's documents. Not checked by the client: callers
  // ignore negative indexes and indexes past the end of their list.
  int32_t index = 0;
  double score = 0.0;

  VEXA_KR_RECORD_MEMBERS(RerankHit);
};

struct VEXA_KR_API RerankResult {
  std::string model;
  std::vector<RerankHit> hits;  // highest score first

  VEXA_KR_RECORD_MEMBERS(RerankResult);
};

extern template struct VEXA_KR_API KnowledgeStatusOr<EmbedResult>;
extern template struct VEXA_KR_API KnowledgeStatusOr<std::vector<EmbedResult>>;
extern template struct VEXA_KR_API KnowledgeStatusOr<RerankResult>;

// Turns a text into a vector. The order of the virtual operations is part of
// the library's interface.
class VEXA_KR_API IKrEmbeddingClient {
 public:
  virtual ~IKrEmbeddingClient();

  virtual KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest& request) = 0;

  // A static text naming the implementation; "unknown" by default.
  virtual const char* BackendName() const;

  // By default embeds the requests one after the other through Embed; the
  // first failure ends the batch and its error is returned with no results.
  virtual KnowledgeStatusOr<std::vector<EmbedResult>> EmbedBatch(
      const std::vector<EmbedRequest>& requests);
};

// Re-scores candidate texts against a query.
class VEXA_KR_API IKrRerankClient {
 public:
  virtual ~IKrRerankClient();

  virtual KnowledgeStatusOr<RerankResult> Rerank(const RerankRequest& request) = 0;

  // A static text naming the implementation; "unknown" by default.
  virtual const char* BackendName() const;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_MODEL_CLIENTS_H_
