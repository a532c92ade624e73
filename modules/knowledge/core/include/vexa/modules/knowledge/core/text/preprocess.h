// Turns the untidy text the document readers extract (byte-order marks,
// control bytes, invisible joiners, carriage returns, runs of blanks, words
// hyphenated across lines, page breaks, headings known only by their shape)
// into clean UTF-8 with Markdown-style structure. The ingest pipeline hashes
// and chunks the result. All functions are pure.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_PREPROCESS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_PREPROCESS_H_

#include <string>

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

struct PreprocessOptions {
  bool structure_markdown = true;    // run StructureMarkdown
  bool collapse_blank_lines = true;  // at most one empty line between lines
};

VEXA_KR_API std::string PreprocessForIngest(std::string text, const PreprocessOptions& options);

// PreprocessForIngest without the structuring pass.
VEXA_KR_API std::string NormalizeText(std::string text);

// Page breaks become "---" lines, hyphenated line breaks are joined, fences
// pass through, and Markdown, numbered, chapter and upper-case headings
// become headings surrounded by empty lines. Trailing blanks of each line
// are removed.
VEXA_KR_API std::string StructureMarkdown(const std::string& text);

// Drops "-" plus line feed between two ASCII letters or digits.
VEXA_KR_API std::string JoinHyphenatedLineBreaks(const std::string& text);

// Copies at most `max_run` consecutive line feeds of each run.
VEXA_KR_API std::string CapNewlineRuns(const std::string& text, int max_run);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_PREPROCESS_H_
