// A temporary folder for one test, removed with everything in it.
#ifndef VEXA_MODULES_LLM_TESTS_TEMP_DIR_H_
#define VEXA_MODULES_LLM_TESTS_TEMP_DIR_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vexa::modules::llm::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("vexa_llm_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Writes `bytes` to a new file in the folder and answers its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = File(name);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  std::filesystem::path path_;
};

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
