// Whole-file reads and writes for tests that prepare or inspect files
// outside a TempDir of their own.
#ifndef ONDRIK_TEST_SUPPORT_FILES_H_
#define ONDRIK_TEST_SUPPORT_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace ondrik::test_support {

// Writes `bytes` to `path`, its folders made first, replacing any earlier
// content.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// The bytes of `path`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace ondrik::test_support

#endif  // ONDRIK_TEST_SUPPORT_FILES_H_
