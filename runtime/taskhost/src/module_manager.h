// The cache of package libraries that one library runtime has loaded. A
// library is loaded once per key and stays loaded until the manager is
// destroyed, which frees every cached library.
#ifndef TRELLAN_SRC_MODULE_MANAGER_H_
#define TRELLAN_SRC_MODULE_MANAGER_H_

#include <map>
#include <memory>
#include <string>

#include "ondrik/platform/dynlib.h"
#include "ondrik/platform/thread_annotations.h"

namespace urt {

class ModuleManager {
 public:
  using ModuleHandle = ondrik::platform::LibraryHandle;

  struct ModuleEntry {
    ModuleHandle module = nullptr;
    std::string library_path;
  };

  ModuleManager() = default;
  ~ModuleManager();

  ModuleManager(const ModuleManager&) = delete;
  ModuleManager& operator=(const ModuleManager&) = delete;

  // The module cached under `key`, or null.
  ModuleHandle Find(const std::string& key) EXCLUDES(mutex_);

  // The module cached under `key`; otherwise preloads `dependency_dir`,
  // loads `library_path` and caches it under `key`. Null with `error` set
  // when the library cannot be loaded. A dependency folder that exists but
  // cannot be listed throws std::filesystem::filesystem_error. When two
  // threads load one key at once, the first to finish is cached and the
  // other's handle is closed again, so every load is matched by one close.
  ModuleHandle Load(const std::string& key, const std::string& library_path,
                    const std::string& dependency_dir, std::string* error) EXCLUDES(mutex_);

  // Loads one library file, uncached. Null with `error` set to
  // "LoadLibrary failed: " and the path on failure.
  static ModuleHandle LoadLibraryFile(const std::string& library_path, std::string* error);

  // Loads every regular file (links followed) whose extension is exactly
  // ".so" directly in `folder`, in file-name byte order; failures are
  // ignored. These libraries are never freed, so that a package library
  // loaded later finds its needed libraries by their names. Nothing happens
  // for an empty text or a folder that does not exist.
  static void PreloadDependencies(const std::string& folder);

  // The address of the entry `name`; null when either is null or the
  // module does not export it.
  static void* Resolve(ModuleHandle module, const char* name);

 private:
  ondrik::Mutex mutex_;
  std::map<std::string, std::shared_ptr<ModuleEntry>> cache_ GUARDED_BY(mutex_);
};

}  // namespace urt

#endif  // TRELLAN_SRC_MODULE_MANAGER_H_
