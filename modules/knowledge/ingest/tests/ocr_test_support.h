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

#include "ondrik/test_support/scoped_env.h"
#include "ondrik/test_support/temp_dir.h"

namespace vexa::modules::knowledge::ocr_testing {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) variables and restores them at scope end.
using ScopedEnv = ::ondrik::test_support::ScopedEnv;

// A fresh folder under the system's temporary folder, removed at scope end
// (the shared temporary folder, under the names these tests use).
class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "kr_ocr_test_") : dir_(prefix) {}

  const fs::path& root() const { return dir_.path(); }
  fs::path Touch(const fs::path& relative, const std::string& bytes = "x") const {
    return dir_.Write(relative, bytes);
  }
  fs::path Dir(const fs::path& relative) const { return dir_.Dir(relative); }

 private:
  ::ondrik::test_support::TempDir dir_;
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
