// A process-wide request that long store reads give up: raised by a server
// that is stopping, so that a search in flight cannot keep it alive.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_READ_INTERRUPT_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_READ_INTERRUPT_H_

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// While set, every search of a store ends at its next progress check with
// internal "search interrupted".
VEXA_KR_API void SetKrStoreReadsInterrupted(bool interrupted);
VEXA_KR_API bool KrStoreReadsInterrupted();

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_READ_INTERRUPT_H_
