// POSIX implementation of ondrik/platform/dynlib.h.
#include "ondrik/platform/dynlib.h"

#include <dlfcn.h>

#include <cstring>

namespace ondrik::platform {

namespace {

// dlerror() is per thread and cleared by reading it, so the text of the
// last failure is copied at once. A plain buffer: a thread-local object with
// a destructor would keep a library holding this code from ever unloading.
constexpr std::size_t kErrorBytes = 1024;
thread_local char last_error[kErrorBytes];

void TakeLoaderError() {
  const char* text = ::dlerror();
  if (text == nullptr) text = "";
  std::strncpy(last_error, text, kErrorBytes - 1);
  last_error[kErrorBytes - 1] = '\0';
}

}  // namespace

LibraryHandle OpenLibrary(const std::string& path) {
  LibraryHandle library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) TakeLoaderError();
  return library;
}

void* FindLibrarySymbol(LibraryHandle library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (address == nullptr) TakeLoaderError();
  return address;
}

void CloseLibrary(LibraryHandle library) {
  if (library != nullptr) ::dlclose(library);
}

std::string LastLibraryError() { return std::string(last_error); }

}  // namespace ondrik::platform
