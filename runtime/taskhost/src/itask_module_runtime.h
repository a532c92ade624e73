// Runs packages that ship a nested task module.
#ifndef TRELLAN_SRC_ITASK_MODULE_RUNTIME_H_
#define TRELLAN_SRC_ITASK_MODULE_RUNTIME_H_

#include "trellan/execution_records.h"

namespace urt {

class ItaskModuleRuntime {
 public:
  explicit ItaskModuleRuntime(RuntimeOptions options);

  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

 private:
  RuntimeOptions options_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_ITASK_MODULE_RUNTIME_H_
