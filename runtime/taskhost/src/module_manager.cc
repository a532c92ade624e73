#include "src/module_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace urt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDependencyExtension = ".so";

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

ModuleManager::~ModuleManager() {
  ondrik::MutexLock lock(mutex_);
  for (auto& [key, entry] : cache_) {
    if (entry && entry->module != nullptr) ondrik::platform::CloseLibrary(entry->module);
  }
  cache_.clear();
}

ModuleManager::ModuleHandle ModuleManager::Find(const std::string& key) {
  ondrik::MutexLock lock(mutex_);
  auto it = cache_.find(key);
  return it != cache_.end() && it->second ? it->second->module : nullptr;
}

ModuleManager::ModuleHandle ModuleManager::Load(const std::string& key,
                                                const std::string& library_path,
                                                const std::string& dependency_dir,
                                                std::string* error) {
  if (ModuleHandle cached = Find(key)) return cached;
  // Loading runs the library's own start-up code, so the cache lock is not
  // held meanwhile.
  PreloadDependencies(dependency_dir);
  ModuleHandle module = LoadLibraryFile(library_path, error);
  if (module == nullptr) return nullptr;
  ondrik::MutexLock lock(mutex_);
  // Another thread may have cached this key while the lock was not held;
  // overwriting its entry would lose that load's handle, which the
  // destructor then never closes.
  auto it = cache_.find(key);
  if (it != cache_.end() && it->second && it->second->module != nullptr) {
    ondrik::platform::CloseLibrary(module);
    return it->second->module;
  }
  auto entry = std::make_shared<ModuleEntry>();
  entry->module = module;
  entry->library_path = library_path;
  cache_[key] = std::move(entry);
  return module;
}

ModuleManager::ModuleHandle ModuleManager::LoadLibraryFile(const std::string& library_path,
                                                           std::string* error) {
  ModuleHandle module = ondrik::platform::OpenLibrary(library_path);
  if (module == nullptr && error != nullptr) *error = "LoadLibrary failed: " + library_path;
  return module;
}

void ModuleManager::PreloadDependencies(const std::string& folder) {
  if (folder.empty() || !Exists(folder)) return;
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(folder))) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) continue;
    if (entry.path().extension() != kDependencyExtension) continue;
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    std::string ignored;
    // Never freed: the package library's needed entries resolve to these.
    (void)LoadLibraryFile(file, &ignored);
  }
}

void* ModuleManager::Resolve(ModuleHandle module, const char* name) {
  return ondrik::platform::FindLibrarySymbol(module, name);
}

}  // namespace urt
