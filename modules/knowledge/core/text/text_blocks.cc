/*
 * Splits Markdown-like text into typed blocks, each labelled with the path of headings it stands
 * under. ParseTextBlocks hands the text to a BlockReader, which classifies it line by line,
 * gathers paragraph, list, table and code lines in buffers, and emits a buffer when another kind
 * of line or a blank one ends it. The heading stack is shared by all blocks, so open buffers must
 * be flushed before a heading changes it. The line tests at the end hold no state and also serve
 * the Markdown structuring step.
 */
#include "vexa/modules/knowledge/core/text/text_blocks.h"

#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(TextBlock);

namespace {

constexpr const char* kSectionSeparator = " \xE2\x80\xBA ";  // " › "

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Offset past at most three leading spaces (tabs do not count).
size_t SkipIndent(const std::string& line) {
  // Four leading spaces leave the offset on a space, so such a line matches neither a heading nor
  // a list item unless the caller trimmed it.
  size_t pos = 0;
  while (pos < 3 && pos < line.size() && line[pos] == ' ') ++pos;
  return pos;
}

bool StartsWithFence(const std::string& trimmed) {
  return trimmed.rfind("```", 0) == 0 || trimmed.rfind("~~~", 0) == 0;
}

bool HoldsTwoBars(const std::string& text) {
  const size_t first = text.find('|');
  return first != std::string::npos && text.find('|', first + 1) != std::string::npos;
}

// The block reader's state: one buffer per kind of multi-line block, the
// open fence and the headings seen so far.
class BlockReader {
 public:
  // Serves one text per reader, since the blocks are moved out and the heading stack is not reset.
  // A fence still open at the end yields its code as if it had been closed.
  std::vector<TextBlock> Read(const std::string& text) {
    for (const std::string& line : SplitLines(text)) ReadLine(line);
    if (in_fence_ && !code_.empty()) EmitCode();
    FlushAll();
    return std::move(blocks_);
  }

 private:
  // The order of the tests decides doubtful lines. Fences come first so that a closing one is seen
  // inside code. Rules come before list items because "- - -" fits both. At most one of the
  // paragraph, list and table buffers holds text, as adding to one flushes the other two.
  void ReadLine(const std::string& line) {
    const std::string t = TrimWhitespace(line);
    if (StartsWithFence(t)) {
      ReadFenceLine(t);
      return;
    }
    if (in_fence_) {
      // Adds the untrimmed line, so code keeps its indentation.
      code_ += line;
      code_ += '\n';
      return;
    }
    if (t.empty()) {
      FlushAll();
      return;
    }
    if (IsThematicBreak(t)) {
      FlushAll();
      Emit(TextBlockType::kRule, "---");
      return;
    }
    int level = 0;
    if (IsHeadingLine(t, &level)) {
      // Flushes before the stack changes; otherwise the text above a heading would get that
      // heading's path.
      FlushAll();
      ReadHeading(t, level);
      return;
    }
    // An indented line after a list item stays in the list, even with bars in it. A blank line
    // empties the buffer and so ends this.
    const bool continues_list = !list_.empty() && line.size() > 1 && line[0] == ' ';
    if (IsListItemLine(t) || continues_list) {
      Flush(paragraph_, TextBlockType::kBody);
      Flush(table_, TextBlockType::kTable);
      AppendLine(list_, t);
      return;
    }
    if (HoldsTwoBars(t)) {
      Flush(paragraph_, TextBlockType::kBody);
      Flush(list_, TextBlockType::kList);
      AppendLine(table_, t);
      return;
    }
    Flush(list_, TextBlockType::kList);
    Flush(table_, TextBlockType::kTable);
    AppendLine(paragraph_, t);
  }

  // Either fence kind opens a block and either kind closes it.
  void ReadFenceLine(const std::string& t) {
    if (in_fence_) {
      code_ += t;
      code_ += '\n';
      EmitCode();
      in_fence_ = false;
      return;
    }
    FlushAll();
    in_fence_ = true;
    code_ = t + "\n";
  }

  // The level must be 1 to 6, as IsHeadingLine ensures. Clearing from its slot down drops the
  // deeper titles: after "# A", "## B" and "### C", the line "## D" leaves A and D, and the path
  // is "A › D". The heading's own path includes its title.
  void ReadHeading(const std::string& t, int level) {
    for (int slot = level - 1; slot < 6; ++slot) stack_[static_cast<size_t>(slot)].clear();
    stack_[static_cast<size_t>(level - 1)] = HeadingTitle(t);
    TextBlock block;
    block.type = static_cast<int32_t>(TextBlockType::kHeading);
    block.level = level;
    block.title = stack_[static_cast<size_t>(level - 1)];
    block.text = t;
    block.section_path = BuildSectionPath(stack_);
    blocks_.push_back(std::move(block));
  }

  // The fence lines are part of the block's text; trimming removes the line feed added after the
  // last line.
  void EmitCode() {
    Emit(TextBlockType::kCode, TrimWhitespace(code_));
    code_.clear();
  }

  static void AppendLine(std::string& buffer, const std::string& t) {
    if (!buffer.empty()) buffer += '\n';
    buffer += t;
  }

  void FlushAll() {
    Flush(paragraph_, TextBlockType::kBody);
    Flush(list_, TextBlockType::kList);
    Flush(table_, TextBlockType::kTable);
  }

  // An empty buffer emits nothing, so callers may flush without checking first.
  void Flush(std::string& buffer, TextBlockType type) {
    std::string trimmed = TrimWhitespace(buffer);
    buffer.clear();
    if (!trimmed.empty()) Emit(type, std::move(trimmed));
  }

  // Takes the path from the stack as it is now, not as it was when the buffer was begun.
  void Emit(TextBlockType type, std::string text) {
    TextBlock block;
    block.type = static_cast<int32_t>(type);
    block.text = std::move(text);
    block.section_path = BuildSectionPath(stack_);
    blocks_.push_back(std::move(block));
  }

  std::vector<TextBlock> blocks_;
  std::string paragraph_;
  std::string list_;
  std::string table_;
  std::string code_;
  bool in_fence_ = false;
  HeadingStack stack_;
};

}  // namespace

const char* SemanticTypeName(TextBlockType type) {
  switch (type) {
    case TextBlockType::kHeading:
      return "heading";
    case TextBlockType::kBody:
      return "body";
    case TextBlockType::kList:
      return "list";
    case TextBlockType::kCode:
      return "code";
    case TextBlockType::kTable:
      return "table";
    case TextBlockType::kRule:
      return "rule";
  }
  // Reached if a stored number, cast back to the enum, matches no case.
  return "body";
}

std::vector<TextBlock> ParseTextBlocks(const std::string& text) { return BlockReader().Read(text); }

// Returns one more piece than there are line feeds: "a\n" gives "a" and "", and empty text gives
// one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  lines.push_back(text.substr(begin));
  return lines;
}

// Skips empty slots, so a level 3 heading directly under a level 1 heading gives two parts, not a
// gap.
std::string BuildSectionPath(const HeadingStack& stack) {
  std::string path;
  for (const std::string& title : stack) {
    if (title.empty()) continue;
    if (!path.empty()) path += kSectionSeparator;
    path += title;
  }
  return path;
}

// "## Setup ##" gives "Setup", and a line of only hashes gives an empty title.
std::string HeadingTitle(const std::string& line) {
  size_t begin = SkipIndent(line);
  while (begin < line.size() && line[begin] == '#') ++begin;
  while (begin < line.size() && IsBlank(line[begin])) ++begin;
  size_t end = line.size();
  while (end > begin && (IsBlank(line[end - 1]) || line[end - 1] == '#')) --end;
  return line.substr(begin, end - begin);
}

// Blanks are ignored, so "* * *" counts three marks and passes; "--" has too few and "-*-" mixes
// two kinds.
bool IsThematicBreak(const std::string& line) {
  char first = 0;
  int count = 0;
  for (char c : line) {
    if (IsBlank(c)) continue;
    if (count == 0) {
      if (c != '*' && c != '-' && c != '_') return false;
      first = c;
    } else if (c != first) {
      return false;
    }
    ++count;
  }
  return count >= 3;
}

// A blank must follow the marker: "12) x" is an item, while "2.1 Scope" is not, which leaves it
// free to be taken as a numbered heading.
bool IsListItemLine(const std::string& line) {
  size_t pos = SkipIndent(line);
  if (pos >= line.size()) return false;
  const char c = line[pos];
  if (c == '-' || c == '*' || c == '+') {
    return pos + 1 < line.size() && IsBlank(line[pos + 1]);
  }
  const size_t digits = pos;
  while (pos < line.size() && IsDigit(line[pos])) ++pos;
  if (pos == digits || pos >= line.size()) return false;
  if (line[pos] != '.' && line[pos] != ')') return false;
  return pos + 1 < line.size() && IsBlank(line[pos + 1]);
}

// "#" alone counts as a heading; "#tag" and seven hashes do not. The level is written only on
// success and may be null.
bool IsHeadingLine(const std::string& line, int* level) {
  size_t pos = SkipIndent(line);
  const size_t hashes = pos;
  while (pos < line.size() && line[pos] == '#') ++pos;
  const size_t count = pos - hashes;
  if (count < 1 || count > 6) return false;
  if (pos < line.size() && !IsBlank(line[pos])) return false;
  if (level != nullptr) *level = static_cast<int>(count);
  return true;
}

}  // namespace vexa::modules::knowledge
