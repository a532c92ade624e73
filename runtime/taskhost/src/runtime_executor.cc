/*
 * Chooses how a manifest is run and hands back the result of the chosen runtime. A manifest with
 * an invocation binding goes to a host built for that one call from the options and the current
 * hooks, so SetHooks has to come before Execute to have an effect. Everything else is dispatched
 * on its kind to a runtime that lives as long as the executor.
 */
#include "src/runtime_executor.h"

#include <utility>

#include "src/invocation_host.h"

namespace urt {

namespace {

ExecutionResult Refusal(std::string message) {
  ExecutionResult result;
  result.message = std::move(message);
  return result;
}

}  // namespace

// The runtimes are built from options_, not from the moved-from parameter, so options_ must stay
// declared before them.
RuntimeExecutor::RuntimeExecutor(RuntimeOptions options)
    : options_(std::move(options)),
      process_(options_),
      native_dll_(options_),
      itask_module_(options_) {}

void RuntimeExecutor::SetHooks(ExecutorHooks hooks) { hooks_ = std::move(hooks); }

ExecutionResult RuntimeExecutor::Execute(const CapManifest& manifest,
                                         const ExecutionContext& context) {
  if (HasInvocationBinding(manifest)) {
    InvocationHost host(options_, hooks_);
    return host.Run(manifest, context);
  }
  return RunByKind(manifest, context);
}

ExecutionResult RuntimeExecutor::RunByKind(const CapManifest& manifest,
                                           const ExecutionContext& context) {
  switch (manifest.kind) {
    case RuntimeKind::kProcess:
      return process_.Run(manifest, context);
    case RuntimeKind::kNativeDll:
      return native_dll_.Run(manifest, context);
    case RuntimeKind::kItaskModule:
      return itask_module_.Run(manifest, context);
    case RuntimeKind::kWasm:
      return Refusal("wasm runtime not enabled in this build");
    case RuntimeKind::kHttp:
      // Reached when the manifest has no binding, or when a nested run calls RunByKind directly.
      return Refusal("http runtime requires extensions.invocation_binding");
    case RuntimeKind::kGateway:
      return Refusal("gateway runtime requires extensions.invocation_binding");
    default:
      return Refusal("unsupported runtime kind: " + RuntimeKindName(manifest.kind));
  }
}

}  // namespace urt
