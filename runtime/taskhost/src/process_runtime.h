// Runs packages of runtime kind "process" as child processes.
#ifndef TRELLAN_SRC_PROCESS_RUNTIME_H_
#define TRELLAN_SRC_PROCESS_RUNTIME_H_

#include "trellan/execution_records.h"

namespace urt {

class ProcessRuntime {
 public:
  explicit ProcessRuntime(RuntimeOptions options);

  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

 private:
  RuntimeOptions options_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_PROCESS_RUNTIME_H_
