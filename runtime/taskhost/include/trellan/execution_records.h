// The records that one run of a capability package passes between the
// request handling, the package resolver, the runtime executor, the runtimes
// and the invocation binding host. Plain values with copy and move.
#ifndef TRELLAN_EXECUTION_RECORDS_H_
#define TRELLAN_EXECUTION_RECORDS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace urt {

using Json = nlohmann::json;

// The plug-in's runtime settings; each runtime gets its own copy.
struct RuntimeOptions {
  int32_t default_timeout_ms = 300000;
  bool require_executable_allowlist = true;
  // Executable file names a child's program is compared with.
  std::vector<std::string> allowed_bins;
  // The configured job workspace root.
  std::string workspace_root;
  // Base address of the worker's local HTTP service, handed to children.
  std::string edge_base_url = "http://127.0.0.1:8086";
};

enum class RuntimeKind : int32_t {
  kUnknown = 0,
  kProcess = 1,
  kNativeDll = 2,
  kItaskModule = 3,
  kWasm = 4,
  kHttp = 5,
  kGateway = 6,
};

// Whole-text, case-sensitive match of a manifest's runtime kind:
// "process", "native_dll"/"native", "itask_module"/"itask", "wasm", "http",
// "gateway". Anything else gives kUnknown.
RuntimeKind ParseRuntimeKind(const std::string& text);

// The canonical name of kinds 1 to 6; "unknown" for every other value.
std::string RuntimeKindName(RuntimeKind kind);

// A loaded and checked "cap.manifest.json".
struct CapManifest {
  std::string id;
  std::string version;
  // Never empty in a loaded manifest: the requested id stands in.
  std::string capability_id;
  // Never kUnknown in a loaded manifest.
  RuntimeKind kind = RuntimeKind::kUnknown;
  Json runtime = Json::object();
  Json platform = Json::object();
  // The whole manifest document.
  Json document = Json::object();
};

using ProgressCallback = std::function<void(int32_t percent, const std::string& message)>;

// Everything a runtime needs for one run. Passed by read-only reference;
// copied when a nested run needs a changed one.
struct ExecutionContext {
  std::string capability_id;
  std::string action;
  Json params = Json::object();
  // A copy of the whole request.
  Json request = Json::object();
  // The package root folder.
  std::string cap_root;
  // The per-job folder, already created.
  std::string workspace;
  std::string order_id;
  int64_t job_id = 0;
  int32_t timeout_ms = 300000;
  // Environment entries for the package's child processes.
  std::map<std::string, std::string> env;
  // When present, the run stops as soon as it sees the flag set.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Runtimes report progress through it when it is set.
  ProgressCallback on_progress;
};

// The outcome of one run. A fresh result is a failure with exit code -1.
// Every outcome is read: a caller that drops one on purpose says why with
// ondrik::IgnoreResult.
struct [[nodiscard]] ExecutionResult {
  bool success = false;
  int32_t exit_code = -1;
  std::string message;
  Json result = Json::object();
  std::string stdout;
  std::string stderr;
  // Seconds measured by the runtime around the run; 0 when nothing ran.
  double duration_sec = 0.0;
};

// The nested-executor hooks that the configuration installs; each may be
// empty.
struct ExecutorHooks {
  std::function<std::optional<CapManifest>(const std::string& capability_id, std::string* error)>
      load_manifest;
  std::function<std::string(const std::string& capability_id)> resolve_cap_root;
  std::function<ExecutionResult(const CapManifest& manifest, const ExecutionContext& context)>
      run_nested;
};

}  // namespace urt

#endif  // TRELLAN_EXECUTION_RECORDS_H_
