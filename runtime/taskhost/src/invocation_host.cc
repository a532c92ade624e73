/*
 * Runs an invocation binding by its adapter name: the io_map first becomes a slot table, then one
 * adapter method turns the slots into the result. Adapters that work with files get their slots
 * through MaterializeInputs, whose failure ends the run before an adapter starts; the others get
 * plain value slots. HasInvocationBinding is the test a manifest must pass before Run.
 */
#include "src/invocation_host.h"

#include <utility>

#include "src/invocation_inputs.h"

namespace urt {

namespace {

bool UsesMaterialisation(const std::string& adapter) {
  return adapter == "process.v1" || adapter == "cli.v1" || adapter == "script_json.v1" ||
         adapter == "gateway.v1";
}

bool IsProcessFamily(const std::string& adapter) {
  return adapter == "process.v1" || adapter == "cli.v1" || adapter == "script_json.v1";
}

}  // namespace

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

ExecutionResult InvocationHost::Run(const CapManifest& manifest, const ExecutionContext& context) {
  ExecutionResult result;
  // at() throws when a key is absent, so HasInvocationBinding must hold for the manifest.
  const Json binding = manifest.document.at("extensions").at("invocation_binding");
  const std::string adapter = binding.value("adapter", std::string());

  SlotTable slots;
  std::string error;
  if (UsesMaterialisation(adapter)) {
    if (!MaterializeInputs(binding, context, slots, &error)) {
      result.message = error;
      return result;
    }
  } else {
    // An unsupported name lands here as well, so it creates no folder or copy before the error
    // below.
    slots = BuildValueSlots(binding, context.params);
  }

  if (adapter == "http.v1") return RunHttpAdapter(binding, context, slots);
  if (adapter == "gateway.v1") return RunGatewayAdapter(binding, context, slots, hooks_);
  if (IsProcessFamily(adapter)) return RunProcessAdapter(manifest, binding, context, slots);
  result.message = "InvocationHost: unsupported adapter " + adapter;
  return result;
}

}  // namespace urt
