/*
 * Cleans raw text before ingestion through a chain of whole-string passes, each working on the
 * result of the one before. PreprocessForIngest repairs the UTF-8 and drops noise bytes, then
 * unifies blanks and line ends, and after that may let StructureMarkdown mark headings and page
 * breaks line by line. The order matters: the line-based steps know only LF as a line end, and the
 * cap on newline runs has to follow the step that adds blank lines. NormalizeText runs the same
 * chain without the structuring. No state is kept between calls.
 */
#include "vexa/modules/knowledge/core/text/preprocess.h"

#include <algorithm>
#include <string_view>

#include "vexa/modules/knowledge/core/text/text_blocks.h"
#include "vexa/modules/knowledge/core/text/text_utils.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kChapterMark = "\xE7\xAC\xAC";       // 第
constexpr std::string_view kIdeographicStop = "\xE3\x80\x82";   // 。
constexpr std::string_view kIdeographicComma = "\xE3\x80\x81";  // 、

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool Contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

bool StartsWith(const std::string& text, std::string_view what) {
  return text.compare(0, what.size(), what) == 0;
}

// Control bytes other than tab, line feed, form feed and carriage return.
bool IsDroppedControl(unsigned char b) {
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative
  // and pass the first test.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1F);
}

std::string RemoveControlBytes(const std::string& text) {
  // Most texts have none: one scan, then a plain copy.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return IsDroppedControl(static_cast<unsigned char>(c)); })) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsDroppedControl(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Zero-width space, non-joiner and joiner, and the soft hyphen.
std::string RemoveInvisibles(const std::string& text) {
  // Each of them starts with 0xE2 or 0xC2; without those bytes the text stays.
  if (text.find_first_of("\xE2\xC2") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // In valid UTF-8 a lead byte stands only at the start of a character, so this cannot match in
    // the middle of one. U+200B is E2 80 8B and goes; a curly quote, E2 80 9C, fails the range
    // test below and is copied byte by byte.
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last >= 0x8B && last <= 0x8D) {
        i += 2;
        continue;
      }
    }
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xAD) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Runs of spaces and tabs become one space; CR LF becomes LF and a lone CR
// becomes LF.
std::string NormalizeBlanksAndLineEnds(const std::string& text) {
  // Without tabs, carriage returns and double spaces nothing changes.
  if (text.find_first_of("\t\r") == std::string::npos && text.find("  ") == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  bool in_blank_run = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (!in_blank_run) out += ' ';
      in_blank_run = true;
      continue;
    }
    in_blank_run = false;
    if (c == '\r') {
      // The next round copies the line feed, so CR LF gives one LF, while CR CR LF gives two.
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
      continue;
    }
    out += c;
  }
  return out;
}

// A form feed at the end stops the trimming, so StructureMarkdown can still turn it into a rule.
void TrimTrailingSpacesAndLineFeeds(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
}

std::string TrimTrailingBlanks(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return line.substr(0, end);
}

std::string ReplaceFormFeeds(const std::string& text) {
  if (text.find('\f') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\f') {
      out += "\n\n---\n\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Offsets count bytes. In 一、 the comma is at offset 3, in 十一、 at 6 and in "3、" at 1; 二十一、 has it
// at 9 and does not match. Offset 0 is left out, so a line that begins with the comma has no
// number.
bool ComesAtOffsetOneToSeven(const std::string& text, std::string_view what) {
  for (size_t pos = 1; pos <= 7 && pos + what.size() <= text.size(); ++pos) {
    if (text.compare(pos, what.size(), what) == 0) return true;
  }
  return false;
}

// 第三章 总则, 2.1 Scope, 一、概述 and 3、Setup; not list items such as
// "1. Introduction" nor lines that end a sentence.
bool IsNumberedHeading(const std::string& t) {
  // Sizes are in bytes: 120 bytes hold 40 Chinese characters of three bytes each.
  if (t.size() < 3 || t.size() > 120) return false;
  const bool numbered =
      StartsWith(t, kChapterMark) || (t[0] >= '0' && t[0] <= '9' && Contains(t, "."));
  if (numbered) {
    // "2.1 Scope" passes, as no space follows its point; "1. Introduction" fails on ". ".
    return !Contains(t, kIdeographicStop) && !Contains(t, ". ") && !IsListItemLine(t);
  }
  return ComesAtOffsetOneToSeven(t, kIdeographicComma) && t.size() <= 79 && !IsListItemLine(t);
}

// INTRODUCTION, TERMS OF USE: four or more ASCII letters, all upper case,
// and no point.
bool IsUpperCaseHeading(const std::string& t) {
  if (t.size() < 4 || t.size() > 72 || Contains(t, ".")) return false;
  // Digits, blanks and non-ASCII bytes neither count nor disqualify: "TERMS OF USE" has ten
  // letters and passes, "API 2024" has three and fails.
  int letters = 0;
  for (char c : t) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') ++letters;
  }
  return letters >= 4;
}

bool StartsWithFence(const std::string& t) { return StartsWith(t, "```") || StartsWith(t, "~~~"); }

}  // namespace

std::string PreprocessForIngest(std::string text, const PreprocessOptions& options) {
  text = SanitizeUtf8(std::move(text));
  if (text.size() > 2 && StartsWith(text, kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  text = RemoveControlBytes(text);
  text = RemoveInvisibles(text);
  text = CollapseCjkInterCharGaps(std::move(text));
  // Must come before StructureMarkdown, which splits at LF and joins a hyphenated word only if the
  // LF follows the hyphen directly.
  text = NormalizeBlanksAndLineEnds(text);
  TrimTrailingSpacesAndLineFeeds(text);
  if (options.structure_markdown) text = StructureMarkdown(text);
  // Two line feeds in a row are one blank line, so the extra ones that StructureMarkdown puts
  // around headings and rules shrink to that.
  if (options.collapse_blank_lines) text = CapNewlineRuns(text, 2);
  return SanitizeUtf8(TrimWhitespace(text));
}

std::string NormalizeText(std::string text) {
  PreprocessOptions options;
  options.structure_markdown = false;
  options.collapse_blank_lines = true;
  return PreprocessForIngest(std::move(text), options);
}

// Form feeds become rules and split words are joined first, because both change where lines begin
// and end. Each line is then classified once, and the first matching case wins. Lines inside a
// fence lose only their trailing blanks, so a "# comment" in code does not become a heading.
std::string StructureMarkdown(const std::string& text) {
  const std::vector<std::string> lines =
      SplitLines(JoinHyphenatedLineBreaks(ReplaceFormFeeds(text)));
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool in_fence = false;
  for (const std::string& line : lines) {
    const std::string r = TrimTrailingBlanks(line);
    const std::string t = TrimWhitespace(r);
    if (StartsWithFence(t)) {
      in_fence = !in_fence;
      out += t;
      out += '\n';
    } else if (in_fence) {
      out += r;
      out += '\n';
    } else if (t.empty()) {
      out += '\n';
    } else if (IsThematicBreak(t)) {
      // The empty line in front keeps Markdown from reading the dashes as an underline that turns
      // the text above into a heading.
      out += "\n---\n\n";
    } else if (IsHeadingLine(t, nullptr)) {
      // Tested before the guessed headings, or "# TERMS OF USE" would also count as upper case and
      // get a second marker.
      out += '\n';
      out += t;
      out += "\n\n";
    } else if (IsNumberedHeading(t) || IsUpperCaseHeading(t)) {
      out += "\n## ";
      out += t;
      out += "\n\n";
    } else {
      out += r;
      out += '\n';
    }
  }
  return out;
}

// "exam-\nple" becomes "example". Both neighbours must be ASCII letters or digits, so a dash
// before an empty line or at the very end of the text stays.
std::string JoinHyphenatedLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const bool joins = text[i] == '-' && i > 0 && i + 2 < text.size() && text[i + 1] == '\n' &&
                       IsAsciiAlnum(text[i - 1]) && IsAsciiAlnum(text[i + 2]);
    if (joins) {
      ++i;  // the line feed goes with the hyphen
      continue;
    }
    out += text[i];
  }
  return out;
}

// With max_run 2, "a\n\n\n\nb" becomes "a\n\nb". Any other character, even a single space on an
// otherwise empty line, starts the count again.
std::string CapNewlineRuns(const std::string& text, int max_run) {
  std::string out;
  out.reserve(text.size());
  int run = 0;
  for (char c : text) {
    if (c == '\n') {
      ++run;
      if (run <= max_run) out += c;
    } else {
      run = 0;
      out += c;
    }
  }
  return out;
}

}  // namespace vexa::modules::knowledge
