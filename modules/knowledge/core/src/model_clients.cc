/*
 * Supplies the default behaviour of the embedding and rerank client interfaces, and instantiates
 * the result types they return. An embedding client that implements only single requests still
 * gets batches, through a loop over Embed.
 */
#include "vexa/modules/knowledge/core/model_clients.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(EmbedRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(EmbedResult);
VEXA_KR_DEFINE_RECORD_MEMBERS(RerankRequest);
VEXA_KR_DEFINE_RECORD_MEMBERS(RerankHit);
VEXA_KR_DEFINE_RECORD_MEMBERS(RerankResult);

template struct KnowledgeStatusOr<EmbedResult>;
template struct KnowledgeStatusOr<std::vector<EmbedResult>>;
template struct KnowledgeStatusOr<RerankResult>;

IKrEmbeddingClient::~IKrEmbeddingClient() = default;

const char* IKrEmbeddingClient::BackendName() const { return "unknown"; }

// Runs one request after another, so result i belongs to request i. The first failure ends the
// batch and discards the results so far; an empty batch succeeds without calling Embed.
KnowledgeStatusOr<std::vector<EmbedResult>> IKrEmbeddingClient::EmbedBatch(
    const std::vector<EmbedRequest>& requests) {
  std::vector<EmbedResult> results;
  results.reserve(requests.size());
  for (const EmbedRequest& request : requests) {
    KnowledgeStatusOr<EmbedResult> one = Embed(request);
    if (!one.ok()) {
      return KnowledgeStatusOr<std::vector<EmbedResult>>::Fail(one.error);
    }
    results.push_back(std::move(one.value));
  }
  return KnowledgeStatusOr<std::vector<EmbedResult>>::Ok(std::move(results));
}

IKrRerankClient::~IKrRerankClient() = default;

const char* IKrRerankClient::BackendName() const { return "unknown"; }

}  // namespace vexa::modules::knowledge
