// The process-family adapters of invocation bindings (process.v1, cli.v1,
// script_json.v1): the runtime prefix of the child's command line.
#ifndef TRELLAN_SRC_INVOCATION_PROCESS_H_
#define TRELLAN_SRC_INVOCATION_PROCESS_H_

#include <string>
#include <vector>

#include "trellan/execution_records.h"

namespace urt {

// cli.v1: [runtime.executable]; process.v1 and script_json.v1:
// [interpreter,] cap_root joined with runtime.entry (not normalised). Empty
// with `error` set when the key is missing.
std::vector<std::string> BuildRuntimePrefix(const CapManifest& manifest,
                                            const ExecutionContext& context, const Json& binding,
                                            std::string* error);

// "python" and "python3" become the Python found on the search path; every
// other text is used as written.
std::string ResolveInterpreter(const std::string& interpreter);

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_PROCESS_H_
