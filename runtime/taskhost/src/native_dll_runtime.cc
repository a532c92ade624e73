#include "src/native_dll_runtime.h"

#include <utility>

namespace urt {

NativeDllRuntime::NativeDllRuntime(RuntimeOptions options) : options_(std::move(options)) {}

// This build has no runtime for the kind yet: the run is refused with the
// executor's refusal form (fresh result, nothing touched).
ExecutionResult NativeDllRuntime::Run(const CapManifest& /*manifest*/, const ExecutionContext& /*context*/) {
  ExecutionResult result;
  result.message = "unsupported runtime kind: " + RuntimeKindName(RuntimeKind::kNativeDll);
  return result;
}

}  // namespace urt
