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

namespace trellan_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("trellan_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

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
