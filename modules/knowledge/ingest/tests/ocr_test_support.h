// Helpers of the OCR tests: environment variables set for one scope, a
// private temporary tree, and options naming the stand-in OCR program.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_OCR_TEST_SUPPORT_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_OCR_TEST_SUPPORT_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/ingest/ocr.h"

namespace vexa::modules::knowledge::ocr_testing {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) variables and restores them at scope end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.has_value()) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value.has_value()) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under the build's temporary folder, removed at scope end.
class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "kr_ocr_test_") {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path Touch(const fs::path& relative, const std::string& bytes = "x") const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path Dir(const fs::path& relative) const {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }

 private:
  fs::path root_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stand-in program with a model folder that exists (the fake modes do
// not read it).
inline KrOcrOptions StandInOptions(const std::string& model_dir = KR_TESSDATA_DIR) {
  KrOcrOptions options;
  options.executable = KR_OCR_PROGRAM;
  options.model_dir = model_dir;
  options.timeout_ms = 20000;
  return options;
}

inline KrOcrRegion Region(std::string text, float left, float top, float right, float bottom,
                          int32_t image_index = 0) {
  KrOcrRegion region;
  region.text = std::move(text);
  region.left = left;
  region.top = top;
  region.right = right;
  region.bottom = bottom;
  region.image_index = image_index;
  return region;
}

}  // namespace vexa::modules::knowledge::ocr_testing

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_TESTS_OCR_TEST_SUPPORT_H_
