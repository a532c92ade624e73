// Records of the document parser: its settings, its result and the OCR
// regions the result carries.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_PARSER_RECORDS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_PARSER_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"
#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// One text line or box recognised by OCR; the box is in the image's pixel
// coordinates, x growing to the right and y downward.
struct VEXA_KR_API KrOcrRegion {
  std::string text;
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float confidence = 0.0f;
  int32_t image_index = 0;  // which image of the document

  VEXA_KR_RECORD_MEMBERS(KrOcrRegion);
};

// The parser's result.
struct VEXA_KR_API ParsedDocument {
  std::string text;
  std::string content_type;
  std::string parser;                // the word naming the reader
  std::vector<KrOcrRegion> regions;  // filled only by OCR

  VEXA_KR_RECORD_MEMBERS(ParsedDocument);
};

// Parser and OCR settings; the runtime configuration carries one.
struct VEXA_KR_API DocumentParseOptions {
  bool enabled = true;     // OCR may run at all
  std::string executable;  // OCR program; empty: search for it
  std::string model_dir;   // OCR models; empty: search for them
  int32_t timeout_ms = 120000;
  int32_t max_images = 32;              // embedded PDF images recognised per document
  std::string pdf_ocr_mode = "sparse";  // "sparse", "never" or "always"
  int32_t min_chars = 80;               // "sparse": OCR a PDF with fewer visible bytes

  VEXA_KR_RECORD_MEMBERS(DocumentParseOptions);
};

extern template struct VEXA_KR_API KnowledgeStatusOr<ParsedDocument>;

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_PARSER_RECORDS_H_
