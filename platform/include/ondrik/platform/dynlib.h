// Dynamic libraries: open one by path, find an exported symbol, close it,
// and the loader's text for the last failure. The POSIX implementation is
// dynlib_posix.cc.
#ifndef ONDRIK_PLATFORM_DYNLIB_H_
#define ONDRIK_PLATFORM_DYNLIB_H_

#include <string>

namespace ondrik::platform {

// An opened library; null means none.
using LibraryHandle = void*;

// Opens the library at `path` with every symbol bound at once and its
// symbols kept out of the global lookup scope, so libraries of different
// packages never satisfy each other's symbols. A library already open in
// the process is shared (its reference count goes up). Null on failure;
// LastLibraryError() then tells why.
LibraryHandle OpenLibrary(const std::string& path);

// The address of the exported symbol `name`; null when the library or the
// name is null or the library does not export it.
void* FindLibrarySymbol(LibraryHandle library, const char* name);

// Drops one reference to the library; a null handle is ignored.
void CloseLibrary(LibraryHandle library);

// The loader's text for the last failed OpenLibrary or FindLibrarySymbol on
// this thread; empty when none failed. Meant for diagnostics only.
std::string LastLibraryError();

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_DYNLIB_H_
