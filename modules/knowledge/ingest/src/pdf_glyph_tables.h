// Glyph names of PDF fonts and what they stand for: the Adobe Glyph List
// (name to Unicode text, sorted by name in byte order) and the code-to-name
// tables of the three simple encodings a font may name.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_GLYPH_TABLES_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_GLYPH_TABLES_H_

#include <cstddef>

namespace vexa::modules::knowledge {

struct GlyphNameEntry {
  const char* name;
  const char* utf8;
};

inline constexpr size_t kGlyphListSize = 4281;
extern const GlyphNameEntry kGlyphList[kGlyphListSize];

// nullptr where the encoding leaves a code unassigned.
extern const char* const kStandardEncoding[256];
extern const char* const kWinAnsiEncoding[256];
extern const char* const kMacRomanEncoding[256];

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_GLYPH_TABLES_H_
