/*
 * Holds a process-wide flag that tells store reads to stop, with callbacks that run each time it
 * is raised. Raising stores the flag first and then calls the listeners in order of id on the
 * raising thread; lowering it calls nobody.
 */
#include "vexa/modules/knowledge/core/read_interrupt.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace vexa::modules::knowledge {

namespace {

std::atomic<bool> g_reads_interrupted{false};

struct Listeners {
  std::mutex mu;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> on_raise;
};

Listeners& TheListeners() {
  // Never deleted, so the list stays usable while other static objects are destroyed at exit.
  static Listeners* listeners = new Listeners();
  return *listeners;
}

}  // namespace

void SetKrStoreReadsInterrupted(bool interrupted) {
  g_reads_interrupted.store(interrupted);
  if (!interrupted) return;
  Listeners& listeners = TheListeners();
  // The lock is held through the callbacks, so removal waits for a raise in progress. A callback
  // must not add or remove listeners or raise the flag: it would lock the same mutex again.
  std::lock_guard<std::mutex> lock(listeners.mu);
  for (auto& entry : listeners.on_raise) entry.second();
}

bool KrStoreReadsInterrupted() { return g_reads_interrupted.load(); }

uint64_t AddKrStoreReadInterruptListener(std::function<void()> on_raise) {
  Listeners& listeners = TheListeners();
  std::lock_guard<std::mutex> lock(listeners.mu);
  // Ids start at 1, so 0 is never handed out.
  const uint64_t id = ++listeners.next_id;
  listeners.on_raise.emplace(id, std::move(on_raise));
  return id;
}

void RemoveKrStoreReadInterruptListener(uint64_t id) {
  Listeners& listeners = TheListeners();
  std::lock_guard<std::mutex> lock(listeners.mu);
  listeners.on_raise.erase(id);
}

}  // namespace vexa::modules::knowledge
