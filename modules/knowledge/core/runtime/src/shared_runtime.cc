// The process-wide shared runtime.
#include <memory>
#include <utility>

#include "ondrik/platform/thread_annotations.h"
#include "vexa/modules/knowledge/core/runtime.h"

namespace vexa::modules::knowledge {

namespace {

struct SharedRuntime {
  ondrik::Mutex mu;
  std::unique_ptr<IKnowledgeRuntime> runtime GUARDED_BY(mu);
};

// Never destroyed: a runtime still shared at exit is left to the process,
// so that static destruction order cannot tear it down under a late caller.
SharedRuntime& Shared() {
  static auto* shared = new SharedRuntime();
  return *shared;
}

}  // namespace

IKnowledgeRuntime* EnsureSharedKnowledgeRuntime(const KnowledgeRuntimeConfig& config,
                                                KnowledgeRuntimeDependencies deps) {
  SharedRuntime& shared = Shared();
  // Held through the schema set-up, so concurrent first callers get one runtime.
  ondrik::MutexLock lock(shared.mu);
  if (shared.runtime != nullptr) {
    deps = KnowledgeRuntimeDependencies();  // release the caller's clients now
    return shared.runtime.get();
  }
  std::unique_ptr<IKnowledgeRuntime> runtime = CreateKnowledgeRuntimeHost(config, std::move(deps));
  if (!runtime->EnsureSchema().ok()) return nullptr;
  shared.runtime = std::move(runtime);
  return shared.runtime.get();
}

IKnowledgeRuntime* GetSharedKnowledgeRuntime() {
  SharedRuntime& shared = Shared();
  ondrik::MutexLock lock(shared.mu);
  return shared.runtime.get();
}

void ShutdownSharedKnowledgeRuntime() {
  SharedRuntime& shared = Shared();
  ondrik::MutexLock lock(shared.mu);
  std::unique_ptr<IKnowledgeRuntime> runtime = std::move(shared.runtime);
  runtime.reset();  // destroyed before the lock is released
}

void ResetSharedKnowledgeRuntimeForTests() { ShutdownSharedKnowledgeRuntime(); }

}  // namespace vexa::modules::knowledge
