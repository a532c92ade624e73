/*
 * Makes a uniquely named folder with mkdtemp, resolves later paths against it and deletes the
 * whole tree in the destructor.
 */
#include "ondrik/test_support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace ondrik::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so this string must be writable and afterwards holds
  // the real name.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return (path_ / name).string(); }

fs::path TempDir::Write(const fs::path& relative, std::string_view bytes) const {
  // `relative` must not be absolute: operator/ would then drop path_.
  const fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

fs::path TempDir::Dir(const fs::path& relative) const {
  const fs::path folder = path_ / relative;
  fs::create_directories(folder);
  return folder;
}

}  // namespace ondrik::test_support
