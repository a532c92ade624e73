// The invocation binding host ("UIB Host"): runs a package whose manifest
// document declares extensions.invocation_binding, whatever its kind.
#ifndef TRELLAN_SRC_INVOCATION_HOST_H_
#define TRELLAN_SRC_INVOCATION_HOST_H_

#include <string>
#include <unordered_map>

#include "trellan/execution_records.h"

namespace urt {

// One named input or output of a binding's io_map, as the adapters, the
// argument renderer and the templates see it.
struct IoSlot {
  // The io_map key.
  std::string name;
  // The request parameter that fed the slot.
  std::string param;
  // "scalar", "enum", "url", "input" or "output".
  std::string role;
  // The slot's file: the copied or resolved input, or the planned output;
  // empty for value slots.
  std::string local_path;
  // The input parameter's own text (input slots).
  std::string file_id;
  // File name with extension of the input source or of the output.
  std::string original_filename;
  // original_filename without its extension.
  std::string stem;
  // The request parameter's value; null when the parameter is absent.
  Json value;
};

// The slots of one run by name (exact, case-sensitive keys).
using SlotTable = std::unordered_map<std::string, IoSlot>;

// True exactly when the manifest document is an object whose "extensions"
// is an object holding "invocation_binding" as an object.
bool HasInvocationBinding(const CapManifest& manifest);

// One host per run: the executor builds it from copies of its options and
// hooks, calls Run once and destroys it.
class InvocationHost {
 public:
  InvocationHost(RuntimeOptions options, ExecutorHooks hooks);

  // Runs the manifest's binding. A binding key of the wrong JSON type
  // raises the JSON library's type error, which ends the request.
  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

  // Fills `slots` from the binding's io_map: inputs are found on the local
  // disk and, when asked, copied into the job workspace; outputs get a path
  // there. False with `error` set at the first failing entry.
  bool MaterializeInputs(const Json& binding, const ExecutionContext& context, SlotTable& slots,
                         std::string* error) const;

  // process.v1, cli.v1 and script_json.v1: one child process.
  ExecutionResult RunProcessAdapter(const CapManifest& manifest, const Json& binding,
                                    const ExecutionContext& context, const SlotTable& slots) const;

  // http.v1: one HTTP request.
  ExecutionResult RunHttpAdapter(const Json& binding, const ExecutionContext& context,
                                 const SlotTable& slots) const;

  // gateway.v1: another capability through the nested-executor hooks.
  ExecutionResult RunGatewayAdapter(const Json& binding, const ExecutionContext& context,
                                    const SlotTable& slots, const ExecutorHooks& hooks) const;

  // The artifacts of a process-family run: the first artifact of each role
  // under the role's name and all of them, in the order found, under "_list".
  static Json CollectArtifacts(const Json& binding, const SlotTable& slots,
                               const std::string& cap_root, const std::string& workspace);

 private:
  RuntimeOptions options_;
  ExecutorHooks hooks_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_HOST_H_
