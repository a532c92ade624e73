// Linked only against libvexa_knowledge_runtime.so: the OCR functions and
// records are reachable through the library's exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexa/modules/knowledge/ingest/ocr.h"

namespace vexa::modules::knowledge {
namespace {

// Calls the OCR functions with a program path and model folder that do not exist, so the expected
// strings come from library code alone and no engine is needed.
TEST(OcrExportsTest, FunctionsAreReachable) {
  KrOcrOptions options;
  options.executable = "/nonexistent/korvel_rapidocr_cli";
  options.model_dir = "/nonexistent/models";
  std::string program = "x";
  EXPECT_FALSE(KrOcrAssetsReady(options, &program, nullptr));
  // The program is missing too, yet the reported error is the empty input.
  EXPECT_EQ(KrOcrRecognizeBytes("", ".png", options, 0).error, "empty image bytes");
  options.enabled = false;
  // Switching OCR off is reported ahead of the missing image file.
  EXPECT_EQ(KrOcrRecognizeFile("/nonexistent.png", options, 0).error, "ocr disabled");
  std::vector<KrOcrRegion> regions(1);
  regions[0].text = "Hello";
  EXPECT_EQ(KrOcrJoinText(regions), "Hello");
  EXPECT_EQ(KrOcrRebuildLayout(regions, KrOcrLayoutOptions()), "Hello");
  EXPECT_EQ(KrOcrSeparateGluedLabels("姓名张三"), "姓名: 张三");
  EXPECT_EQ(KrOcrTryFormatIdCard("Hello", regions), "");
  KrOcrResult result;
  EXPECT_EQ(result.engine, "rapidocr");
}

}  // namespace
}  // namespace vexa::modules::knowledge
