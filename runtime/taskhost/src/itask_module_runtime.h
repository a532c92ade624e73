// Runs packages that ship a nested task module: a library exporting a task
// factory and destroyer of this plug-in's own interface (trellan/itask.h).
// One nested task lives for one run; the library stays cached.
#ifndef TRELLAN_SRC_ITASK_MODULE_RUNTIME_H_
#define TRELLAN_SRC_ITASK_MODULE_RUNTIME_H_

#include <string>
#include <utility>

#include "src/module_manager.h"
#include "trellan/execution_records.h"

namespace urt {

class ItaskModuleRuntime {
 public:
  explicit ItaskModuleRuntime(RuntimeOptions options);

  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

  // "library" joined to the package root; else empty ("entry" is not used).
  static std::string LibraryPath(const CapManifest& manifest, const ExecutionContext& context);
  // "deps_dir" joined to the root; else "native/deps" under the root when it
  // exists; else empty (the root's "deps" is not tried).
  static std::string DependencyDir(const CapManifest& manifest, const ExecutionContext& context);
  // The factory and destroyer names: "exports"."create" and
  // "exports"."destroy", each defaulting to "create_task"/"destroy_task".
  static std::pair<std::string, std::string> ExportNames(const CapManifest& manifest);

 private:
  RuntimeOptions options_;
  ModuleManager modules_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_ITASK_MODULE_RUNTIME_H_
