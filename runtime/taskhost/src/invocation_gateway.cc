// gateway.v1: runs another installed capability, the target, through the
// nested-executor hooks and reports its outcome as this run's.
#include <utility>

#include "src/invocation_host.h"
#include "src/invocation_templates.h"

namespace urt {

namespace {

// The "plugin." template variables of a target run.
Json PluginVars(const ExecutionResult& target) {
  // Starts from the executor's own view; the members found below in the target's result take
  // precedence for the template.
  Json plugin = {{"success", target.success}, {"result", target.result}};
  if (target.result.is_object()) {
    if (auto success = target.result.find("success"); success != target.result.end())
      plugin["success"] = *success;
    if (auto deliverable = target.result.find("deliverable"); deliverable != target.result.end()) {
      plugin["deliverable"] = *deliverable;
    }
  }
  return plugin;
}

// The current request with "input" an object naming the target; under
// "direct" it also carries the current params.
Json MapRequest(const ExecutionContext& context, const std::string& target_id, bool direct) {
  Json request = context.request.is_object() ? context.request : Json::object();
  // Indexing creates a null member when "input" is absent, and the next line turns null or any
  // other non-object into an empty object. Other members of an existing input survive.
  Json& input = request["input"];
  if (!input.is_object()) input = Json::object();
  input["scode"] = target_id;
  input["capability_id"] = target_id;
  if (direct) input["params"] = context.params;
  return request;
}

}  // namespace

// Checks the hooks and the binding, loads the target's manifest, runs the target with an adjusted
// copy of the context and then shapes the result. The early returns keep the fresh result's
// failure state and exit code -1, adding only a message.
ExecutionResult InvocationHost::RunGatewayAdapter(const Json& binding,
                                                  const ExecutionContext& context,
                                                  const SlotTable& slots,
                                                  const ExecutorHooks& hooks) const {
  ExecutionResult result;
  if (!hooks.load_manifest || !hooks.run_nested) {
    result.message = "gateway.v1: nested executor not configured";
    return result;
  }
  const Json invoke = binding.value("invoke", Json::object());
  // The end iterator stands in when invoke is not an object; the test below checks the type first,
  // so it is never dereferenced.
  auto gateway = invoke.is_object() ? invoke.find("gateway") : invoke.end();
  if (!invoke.is_object() || gateway == invoke.end() || !gateway->is_object()) {
    result.message = "gateway.v1 requires invoke.gateway";
    return result;
  }
  std::string target_id = gateway->value("capability_id", std::string());
  if (target_id.empty()) target_id = gateway->value("scode", std::string());
  // A missing params_map counts as "direct". With another text, MapRequest leaves whatever params
  // the request's input already had.
  const bool direct = gateway->value("params_map", std::string("direct")) == "direct";

  std::string error;
  std::optional<CapManifest> manifest = hooks.load_manifest(target_id, &error);
  if (!manifest) {
    result.message = error.empty() ? "gateway target not found: " + target_id : error;
    return result;
  }
  // The copy keeps the workspace, job ids, timeout, environment and progress callback. It also
  // shares the cancellation flag through its pointer, so cancelling this run reaches the target.
  ExecutionContext target_context = context;
  target_context.capability_id = target_id;
  target_context.request = MapRequest(context, target_id, direct);
  if (hooks.resolve_cap_root) {
    std::string root = hooks.resolve_cap_root(target_id);
    // Without a hook, or when it finds no root, the target runs with this run's package root.
    if (!root.empty()) target_context.cap_root = std::move(root);
  }
  ExecutionResult target = hooks.run_nested(*manifest, target_context);
  // Exit code, message, output texts, duration and success all come from the target; below, only
  // the JSON result is replaced.
  result = target;

  TemplateVars vars;
  vars.slots = slots;
  // Templates see the folders and params of the calling capability, not the target's; the target
  // is visible through the plugin variables.
  vars.cap_root = context.cap_root;
  vars.workspace = context.workspace;
  vars.params = context.params;
  vars.plugin = PluginVars(target);
  auto result_template = binding.find("result");
  if (result_template != binding.end() && result_template->is_object()) {
    result.result = RenderJsonTemplate(*result_template, vars);
  } else {
    // Without a template the result is the wrapper itself: "success", "result" and, when the
    // target supplied one, "deliverable".
    result.result = vars.plugin;
  }
  return result;
}

}  // namespace urt
