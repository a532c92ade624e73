// OCR of images through an external OCR program ("korvel_rapidocr_cli"):
// finding the program and its model folder, one child process per image,
// the program's JSON regions, and the text rebuilt from them (reading-order
// layout, identity-card record, glued-label repair).
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_OCR_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_OCR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa/modules/knowledge/ingest/parser_records.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The same fields, in the same order, as DocumentParseOptions.
struct VEXA_KR_API KrOcrOptions {
  bool enabled = true;          // false refuses every recognition
  std::string executable;       // OCR program; empty: search for it
  std::string model_dir;        // model folder; empty: KORVEL_RAPIDOCR_MODEL_DIR
  int32_t timeout_ms = 120000;  // below 1: 120000
  int32_t max_images = 32;      // read by the PDF OCR step only
  std::string pdf_ocr_mode = "sparse";
  int32_t min_chars = 80;

  VEXA_KR_RECORD_MEMBERS(KrOcrOptions);
};

struct VEXA_KR_API KrOcrResult {
  bool ok = false;                   // exactly when text is not empty
  std::string error;                 // the failure message; empty on success
  std::string text;                  // after layout and post-processing
  std::vector<KrOcrRegion> regions;  // reading order
  std::string engine = "rapidocr";

  VEXA_KR_RECORD_MEMBERS(KrOcrResult);
};

// Switches of KrOcrRebuildLayout; the OCR bridge sets all six.
struct VEXA_KR_API KrOcrLayoutOptions {
  bool group_lines = true;
  bool single_column = true;
  bool detect_columns = true;
  bool detect_headings = false;
  bool paragraph_breaks = true;
  bool merge_key_values = true;

  VEXA_KR_RECORD_MEMBERS(KrOcrLayoutOptions);
};

// Locates the program and the model folder (enabled is not looked at);
// stores them through the non-null pointers (empty when not found); true
// when both were found.
VEXA_KR_API bool KrOcrAssetsReady(const KrOcrOptions& options, std::string* executable,
                                  std::string* model_dir);
VEXA_KR_API KrOcrResult KrOcrRecognizeFile(const std::string& image_path,
                                           const KrOcrOptions& options, int image_index);
// extension such as ".png" or "png"; empty means ".bin".
VEXA_KR_API KrOcrResult KrOcrRecognizeBytes(const std::string& image_bytes,
                                            const std::string& extension,
                                            const KrOcrOptions& options, int image_index);
// The region texts joined with "\n" (no trailing line feed).
VEXA_KR_API std::string KrOcrJoinText(const std::vector<KrOcrRegion>& regions);
// Reading-order text with light Markdown structure; never drops a region text.
VEXA_KR_API std::string KrOcrRebuildLayout(const std::vector<KrOcrRegion>& regions,
                                           const KrOcrLayoutOptions& options);
// Repairs misread identity-card labels and separates labels glued to values.
VEXA_KR_API std::string KrOcrSeparateGluedLabels(std::string text);
// The Markdown record of a resident identity card, or empty when the text
// is not one.
VEXA_KR_API std::string KrOcrTryFormatIdCard(const std::string& text,
                                             const std::vector<KrOcrRegion>& regions);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_OCR_H_
