/*
 * Expands the record-member macro for the runtime's configuration and dependency types.
 */
#include "vexa/modules/knowledge/core/config.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(KnowledgeRuntimeConfig);
VEXA_KR_DEFINE_RECORD_MEMBERS(KnowledgeRuntimeDependencies);

}  // namespace vexa::modules::knowledge
