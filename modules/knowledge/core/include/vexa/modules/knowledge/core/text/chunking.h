// Cuts a preprocessed document text into the pieces the knowledge runtime
// stores as chunks: by a fixed sliding window over characters, or by a
// semantic chunker that follows the document's blocks and sentences. All
// lengths count UTF-8 characters; no cut falls inside a character.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_CHUNKING_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_CHUNKING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

struct VEXA_KR_API ChunkOptions {
  int32_t max_chars = 800;  // character budget of a piece
  int32_t overlap = 120;    // characters carried from one piece into the next
  int32_t min_chars = 200;  // semantic: shorter pieces merge into the previous
  // "fixed", "window" or "sliding" (any letter case) select the fixed
  // window; every other name the semantic chunker.
  std::string strategy = "semantic";
  // Semantic: start each piece with "[Section: <path>]" and a line feed.
  bool section_prefix = true;

  VEXA_KR_RECORD_MEMBERS(ChunkOptions);
};

struct VEXA_KR_API ChunkPiece {
  int32_t ordinal = 0;
  std::string text;  // section prefix included
  // Characters of text; for an unprefixed fixed-window piece the width of
  // its window, counted before trimming.
  int32_t char_count = 0;
  std::string section_path;  // empty for fixed-window pieces
  std::string semantic_type = "body";

  VEXA_KR_RECORD_MEMBERS(ChunkPiece);
};

VEXA_KR_API std::vector<ChunkPiece> ChunkText(const std::string& text, const ChunkOptions& options);

// ChunkText with {max_chars, overlap, 200, "semantic", true}.
VEXA_KR_API std::vector<ChunkPiece> ChunkText(const std::string& text, int max_chars, int overlap);

// Windows of W characters (max_chars, at least 32) stepping by W - O, the
// last one ending at the end of the text; each trimmed, blank ones dropped.
// O is 0 for a negative overlap and W / 4 for one of W or more.
VEXA_KR_API std::vector<ChunkPiece> ChunkFixedWindow(const std::string& text, int window,
                                                     int overlap);

// Every ".", "!", "?", ":", ";", "\u3002", "\uFF01", "\uFF1B" and "\uFF1F"
// ends a sentence, together with the closing quotes and brackets right after
// it. Sentences are trimmed; blank ones are dropped.
VEXA_KR_API std::vector<std::string> SplitSentences(const std::string& text);

VEXA_KR_API std::vector<ChunkPiece> ChunkSemantic(const std::string& text,
                                                  const ChunkOptions& options);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_CHUNKING_H_
