// A process-wide request that long store reads give up: raised by a server
// that is stopping, so that a search in flight cannot keep it alive.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_READ_INTERRUPT_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_READ_INTERRUPT_H_

#include <cstdint>
#include <functional>

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// While set, every search of a store ends at its next progress check with
// internal "search interrupted".
VEXA_KR_API void SetKrStoreReadsInterrupted(bool interrupted);
VEXA_KR_API bool KrStoreReadsInterrupted();

// For a store whose reads wait on a server rather than check a flag:
// `on_raise` is called on the raising thread each time the interrupt is
// raised, until the returned id is removed. Removing waits for a call in
// progress to end, so what `on_raise` uses may go right after it.
VEXA_KR_API uint64_t AddKrStoreReadInterruptListener(std::function<void()> on_raise);
VEXA_KR_API void RemoveKrStoreReadInterruptListener(uint64_t id);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_READ_INTERRUPT_H_
