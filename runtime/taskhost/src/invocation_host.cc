#include "src/invocation_host.h"

#include <utility>

namespace urt {

bool HasInvocationBinding(const CapManifest& manifest) {
  const Json& doc = manifest.document;
  if (!doc.is_object()) return false;
  auto ext = doc.find("extensions");
  if (ext == doc.end() || !ext->is_object()) return false;
  auto binding = ext->find("invocation_binding");
  return binding != ext->end() && binding->is_object();
}

InvocationHost::InvocationHost(RuntimeOptions options, ExecutorHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

// No adapter is built into this host yet, so every adapter name is answered
// as unsupported.
ExecutionResult InvocationHost::Run(const CapManifest& manifest, const ExecutionContext& /*context*/) {
  ExecutionResult result;
  const Json& binding = manifest.document.at("extensions").at("invocation_binding");
  std::string adapter;
  if (auto it = binding.find("adapter"); it != binding.end()) adapter = it->get<std::string>();
  result.message = "InvocationHost: unsupported adapter " + adapter;
  return result;
}

}  // namespace urt
