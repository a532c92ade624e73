// The HTTP client runtime: an IKnowledgeRuntime that posts every operation
// to a knowledge runtime server. Built through CreateKnowledgeRuntimeHost
// (runtime.h) or CreateSidecarKnowledgeRuntime; the class itself stays
// internal to the library.
#ifndef VEXA_MODULES_KNOWLEDGE_HTTP_SIDECAR_CLIENT_H_
#define VEXA_MODULES_KNOWLEDGE_HTTP_SIDECAR_CLIENT_H_

#include <memory>

#include "vexa/modules/knowledge/core/runtime.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The HTTP client runtime on a copy of `config`, whatever its runtime_mode.
// It reads only sidecar_url (empty: "http://127.0.0.1:8095") and
// sidecar_timeout_ms (0 or less: 30000). Contacts nothing until called.
VEXA_KR_API std::unique_ptr<IKnowledgeRuntime> CreateSidecarKnowledgeRuntime(
    const KnowledgeRuntimeConfig& config);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_HTTP_SIDECAR_CLIENT_H_
