// The runtime interface's own member; its implementations live above the
// ground (kr_runtime, kr_http).
#include "vexa/modules/knowledge/core/runtime.h"

namespace vexa::modules::knowledge {

IKnowledgeRuntime::~IKnowledgeRuntime() = default;

}  // namespace vexa::modules::knowledge
