// Small fixtures shared by the task host's tests: a temporary folder that
// removes itself, file helpers and an answer buffer.
#ifndef TRELLAN_TESTS_TEST_SUPPORT_H_
#define TRELLAN_TESTS_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/test_support/temp_dir.h"

namespace trellan_test {

namespace fs = std::filesystem;

using TempDir = ::ondrik::test_support::TempDir;

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// An answer buffer of the interface's size, pre-filled with a marker byte
// so that tests see what the writer left behind.
class OutBuffer {
 public:
  static constexpr size_t kSize = 65536;
  static constexpr unsigned char kMarker = 0xAA;

  OutBuffer() : bytes_(kSize, static_cast<char>(kMarker)) {}

  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::string text() const { return std::string(bytes_.data(), strnlen(bytes_.data(), kSize)); }
  nlohmann::json json() const { return nlohmann::json::parse(text()); }
  bool untouched() const {
    for (char c : bytes_) {
      if (static_cast<unsigned char>(c) != kMarker) return false;
    }
    return true;
  }
  // Every byte after the text, up to and including the last one, is zero.
  bool zero_after_text() const {
    for (size_t i = text().size(); i < kSize; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return true;
  }

 private:
  std::vector<char> bytes_;
};

}  // namespace trellan_test

#endif  // TRELLAN_TESTS_TEST_SUPPORT_H_
