/*
 * Reads and writes whole files as raw bytes through standard streams; neither function reports a
 * failure to its caller.
 */
#include "ondrik/test_support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace ondrik::test_support {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  // A bare name such as "a.txt" has no parent, and there is then no folder to make.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ondrik::test_support
