// Runs packages that ship a library with a C entry point.
#ifndef TRELLAN_SRC_NATIVE_DLL_RUNTIME_H_
#define TRELLAN_SRC_NATIVE_DLL_RUNTIME_H_

#include "trellan/execution_records.h"

namespace urt {

class NativeDllRuntime {
 public:
  explicit NativeDllRuntime(RuntimeOptions options);

  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

 private:
  RuntimeOptions options_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_NATIVE_DLL_RUNTIME_H_
