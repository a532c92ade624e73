// The invocation binding host ("UIB Host"): runs a package whose manifest
// document declares extensions.invocation_binding, whatever its kind.
#ifndef TRELLAN_SRC_INVOCATION_HOST_H_
#define TRELLAN_SRC_INVOCATION_HOST_H_

#include "trellan/execution_records.h"

namespace urt {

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

 private:
  RuntimeOptions options_;
  ExecutorHooks hooks_;
};

}  // namespace urt

#endif  // TRELLAN_SRC_INVOCATION_HOST_H_
