// The one place where a resolved capability package is run: through the
// invocation binding host when the manifest declares a binding, else by the
// manifest's runtime kind.
#ifndef TRELLAN_SRC_RUNTIME_EXECUTOR_H_
#define TRELLAN_SRC_RUNTIME_EXECUTOR_H_

#include "src/itask_module_runtime.h"
#include "src/native_dll_runtime.h"
#include "src/process_runtime.h"
#include "trellan/execution_records.h"

namespace urt {

class RuntimeExecutor {
 public:
  explicit RuntimeExecutor(RuntimeOptions options);

  RuntimeExecutor(const RuntimeExecutor&) = delete;
  RuntimeExecutor& operator=(const RuntimeExecutor&) = delete;

  // Replaces all three hooks at once.
  void SetHooks(ExecutorHooks hooks);

  // The request's own run: binding route first, then the kind.
  ExecutionResult Execute(const CapManifest& manifest, const ExecutionContext& context);

  // Dispatch on the runtime kind alone (also what nested runs use, so they
  // never take the binding route). Kinds without a runtime are refused with
  // a fresh result carrying only a message.
  ExecutionResult RunByKind(const CapManifest& manifest, const ExecutionContext& context);

 private:
  RuntimeOptions options_;
  ProcessRuntime process_;
  NativeDllRuntime native_dll_;
  ItaskModuleRuntime itask_module_;
  ExecutorHooks hooks_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_RUNTIME_EXECUTOR_H_
