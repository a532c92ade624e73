// Runs packages that ship a library with a C entry point (urt_execute or
// the name in the manifest's "export"), loaded once and cached.
#ifndef TRELLAN_SRC_NATIVE_DLL_RUNTIME_H_
#define TRELLAN_SRC_NATIVE_DLL_RUNTIME_H_

#include <functional>
#include <string>

#include "src/module_manager.h"
#include "trellan/execution_records.h"

namespace urt {

class NativeDllRuntime {
 public:
  explicit NativeDllRuntime(RuntimeOptions options);

  ExecutionResult Run(const CapManifest& manifest, const ExecutionContext& context);

  // "library", else "entry", joined to the package root; else empty.
  static std::string LibraryPath(const CapManifest& manifest, const ExecutionContext& context);
  // "deps_dir" joined to the root; else "native/deps", else "deps" under the
  // root when it exists; else empty.
  static std::string DependencyDir(const CapManifest& manifest, const ExecutionContext& context);
  // "export", else "urt_execute".
  static std::string ExportName(const CapManifest& manifest);

 private:
  RuntimeOptions options_;
  ModuleManager modules_;
};

// The manifest's runtime text `key` joined to the package root (an absolute
// text replaces the root; not normalised); empty when the key is absent or
// not a text.
std::string JoinRuntimePath(const CapManifest& manifest, const ExecutionContext& context,
                            const char* key);

// The package root and a manifest text joined as file-system paths: an
// absolute text replaces the root; a separator goes between them unless the
// root is empty or already ends in one. Not normalised.
std::string JoinPackagePath(const std::string& root, const std::string& text);

// The steps both library runtimes begin with: the library must name
// something that exists (else `not_found` is the message), then its module
// is served from `modules` under `key` or loaded with the dependency folder
// that `dependency_dir` reads (asked only on a miss, so cached libraries do
// not repeat the folder's existence tests). Null with `result.message` set
// on failure.
ModuleManager::ModuleHandle OpenPackageLibrary(ModuleManager& modules, const std::string& library,
                                               const std::string& key, const char* not_found,
                                               const std::function<std::string()>& dependency_dir,
                                               ExecutionResult& result);

// The root joined with "native"/"deps" when that exists, else empty.
std::string NativeDepsUnderRoot(const ExecutionContext& context);

// Whether a path names something that exists (any error counts as no).
bool PathExists(const std::string& path);

// The output text of a package library parsed as one strict JSON document
// of any type; {"raw": text} when it does not parse. An empty text leaves
// the empty object.
Json ParseLibraryOutput(const std::string& text);

}  // namespace urt

#endif  // TRELLAN_SRC_NATIVE_DLL_RUNTIME_H_
