#include "src/itask_module_runtime.h"

#include <utility>

namespace urt {

ItaskModuleRuntime::ItaskModuleRuntime(RuntimeOptions options) : options_(std::move(options)) {}

// This build has no runtime for the kind yet: the run is refused with the
// executor's refusal form (fresh result, nothing touched).
ExecutionResult ItaskModuleRuntime::Run(const CapManifest& /*manifest*/, const ExecutionContext& /*context*/) {
  ExecutionResult result;
  result.message = "unsupported runtime kind: " + RuntimeKindName(RuntimeKind::kItaskModule);
  return result;
}

}  // namespace urt
