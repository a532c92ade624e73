// Reads a preprocessed document text as a sequence of Markdown-like blocks
// (headings, paragraphs, lists, tables, fenced code, thematic breaks) and
// names each block's place under the headings above it. The semantic chunker
// cuts these blocks; the ingest preprocessing shares the line classifiers.
// Every function here is a pure function of its text.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_TEXT_BLOCKS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_TEXT_BLOCKS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/record_members.h"
#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// The values are stored with chunks (through their semantic type texts), so
// their order is fixed.
enum class TextBlockType : int32_t {
  kHeading = 0,  // one heading line
  kBody = 1,     // a paragraph: consecutive plain lines
  kList = 2,     // list-item lines and their indented continuation lines
  kCode = 3,     // a fenced code block, fences included
  kTable = 4,    // consecutive lines holding at least two '|'
  kRule = 5,     // a thematic break
};

// "heading", "body", "list", "code", "table" or "rule"; "body" for any value
// outside the enumeration. The text is static.
VEXA_KR_API const char* SemanticTypeName(TextBlockType type);

struct VEXA_KR_API TextBlock {
  int32_t type = static_cast<int32_t>(TextBlockType::kBody);  // a TextBlockType
  int32_t level = 0;                                          // 1..6 for a heading, 0 otherwise
  std::string title;                                          // a heading's title, empty otherwise
  std::string text;                                           // the block's text
  std::string section_path;  // the headings in force when the block was completed

  VEXA_KR_RECORD_MEMBERS(TextBlock);
};

// One title slot per heading level 1..6.
using HeadingStack = std::array<std::string, 6>;

// The blocks of `text` in document order; none for an empty or blank text.
VEXA_KR_API std::vector<TextBlock> ParseTextBlocks(const std::string& text);

// Every line feed ends a line and the rest after the last one is a further
// line: an empty text gives one empty line, a text ending in a line feed
// gives a final empty line.
VEXA_KR_API std::vector<std::string> SplitLines(const std::string& text);

// The non-empty titles in level order joined by " \u203A "; empty without
// titles.
VEXA_KR_API std::string BuildSectionPath(const HeadingStack& stack);

// The title of a heading line: without up to three leading spaces, the '#'
// run and the blanks after it, and without trailing blanks and '#'.
VEXA_KR_API std::string HeadingTitle(const std::string& line);

// At least three of '*', '-' or '_' (all the same), spaces and tabs ignored.
VEXA_KR_API bool IsThematicBreak(const std::string& line);

// After at most three spaces, a bullet ("-", "*", "+") or an ordinal
// (digits, then "." or ")") followed by a space or a tab.
VEXA_KR_API bool IsListItemLine(const std::string& line);

// After at most three spaces, one to six '#' followed by a space, a tab or
// the end of the line. Sets *level to the '#' count when it is one.
bool IsHeadingLine(const std::string& line, int* level);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_TEXT_BLOCKS_H_
