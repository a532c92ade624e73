#include "vexa/modules/knowledge/core/read_interrupt.h"

#include <atomic>

namespace vexa::modules::knowledge {

namespace {
std::atomic<bool> g_reads_interrupted{false};
}  // namespace

void SetKrStoreReadsInterrupted(bool interrupted) { g_reads_interrupted.store(interrupted); }

bool KrStoreReadsInterrupted() { return g_reads_interrupted.load(); }

}  // namespace vexa::modules::knowledge
