// The mode switch: the in-process runtime or the HTTP client runtime.
#include <memory>
#include <string>
#include <utility>

#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa/modules/knowledge/http/sidecar_client.h"

namespace vexa::modules::knowledge {

namespace {

// ASCII letters lower-cased; other bytes as they are, nothing trimmed.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::unique_ptr<IKnowledgeRuntime> CreateKnowledgeRuntimeHost(const KnowledgeRuntimeConfig& config,
                                                              KnowledgeRuntimeDependencies deps) {
  const std::string mode = LowerAscii(config.runtime_mode);
  if (mode == "sidecar" || mode == "fabric") {
    // The serving side has model clients of its own; release the caller's.
    deps = KnowledgeRuntimeDependencies();
    return CreateSidecarKnowledgeRuntime(config);
  }
  return CreateKnowledgeRuntime(config, std::move(deps));
}

}  // namespace vexa::modules::knowledge
