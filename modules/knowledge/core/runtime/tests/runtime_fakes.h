// A model client that does nothing, for tests that only watch how the
// runtime holds and releases its dependencies.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_RUNTIME_FAKES_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_RUNTIME_FAKES_H_

#include <memory>

#include "vexa/modules/knowledge/core/config.h"

namespace vexa::modules::knowledge::testing {

class IdleEmbeddingClient final : public IKrEmbeddingClient {
 public:
  KnowledgeStatusOr<EmbedResult> Embed(const EmbedRequest&) override { return {}; }
};

inline KnowledgeRuntimeDependencies DepsWith(std::shared_ptr<IKrEmbeddingClient> client) {
  KnowledgeRuntimeDependencies deps;
  deps.embedding_client = std::move(client);
  return deps;
}

}  // namespace vexa::modules::knowledge::testing

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RUNTIME_TESTS_RUNTIME_FAKES_H_
