// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
#ifndef ONDRIK_TESTS_DEPS_TEMP_DIR_H_
#define ONDRIK_TESTS_DEPS_TEMP_DIR_H_

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace ondrik::deps_test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("ondrik-deps-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ondrik::deps_test

#endif  // ONDRIK_TESTS_DEPS_TEMP_DIR_H_
