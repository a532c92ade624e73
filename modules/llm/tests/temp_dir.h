// A temporary folder for one test, removed with everything in it.
#ifndef VEXA_MODULES_LLM_TESTS_TEMP_DIR_H_
#define VEXA_MODULES_LLM_TESTS_TEMP_DIR_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ondrik/test_support/temp_dir.h"

namespace vexa::modules::llm::testing {

using TempDir = ::ondrik::test_support::TempDir;

// 200,000 bytes where byte i is i mod 251: longer than one read buffer and
// not a multiple of it.
inline std::string Mod251Bytes() {
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

inline constexpr const char* kMod251Sha256 =
    "e24bc62381f1224fbbb74688663f8f9743b9680b193edd666835e97b06e730eb";
inline constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace vexa::modules::llm::testing

#endif  // VEXA_MODULES_LLM_TESTS_TEMP_DIR_H_
