/*
 * Breaks one search query into a short list of distinct sub-queries by fixed text rules.
 * PlanAgenticQueries applies them in order: the whole query, quoted phrases, pieces between
 * delimiters, the halves around a connector, then runs of CJK characters. All of them add through
 * AddSubquery into one PlanBuilder, which caps the list and drops repeats. The order is therefore
 * a priority, since an early rule can use up the slots of a later one.
 */
#include "vexa/modules/knowledge/retrieval/query_planner.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

VEXA_KR_DEFINE_RECORD_MEMBERS(QueryPlannerOptions);
VEXA_KR_DEFINE_RECORD_MEMBERS(QueryPlan);

namespace {

constexpr int32_t kDefaultMaxSubqueries = 4;
// Queries this long or shorter are never split at a connector.
constexpr size_t kConnectorMinBytes = 25;
// A connector found at this byte or before is passed over.
constexpr size_t kConnectorMinPosition = 4;

constexpr std::string_view kFullWidthSemicolon = "\xEF\xBC\x9B";  // U+FF1B
constexpr std::string_view kFullWidthQuestion = "\xEF\xBC\x9F";   // U+FF1F

// Searched in this order, so an earlier entry wins over one that stands further left in the query.
constexpr std::array<std::string_view, 6> kConnectors = {" and ",
                                                         "\xE4\xBB\xA5\xE5\x8F\x8A" /* 以及 */,
                                                         "\xE5\x92\x8C" /* 和 */,
                                                         "\xE4\xB8\x8E" /* 与 */,
                                                         "\xE8\xBF\x98\xE6\x9C\x89" /* 还有 */,
                                                         " plus "};

// Compared with a whole run or pair, not searched for inside it.
constexpr std::array<std::string_view, 15> kStopWords = {
    "\xE7\x9A\x84",              // 的
    "\xE6\x98\xAF",              // 是
    "\xE4\xBA\x86",              // 了
    "\xE5\x90\x97",              // 吗
    "\xE5\x91\xA2",              // 呢
    "\xE4\xBB\x80\xE4\xB9\x88",  // 什么
    "\xE5\x93\xAA\xE4\xBA\x9B",  // 哪些
    "\xE5\x93\xAA\xE4\xB8\xAA",  // 哪个
    "\xE5\x93\xAA\xE9\x87\x8C",  // 哪里
    "\xE8\xB0\x81",              // 谁
    "\xE6\x80\x8E\xE4\xB9\x88",  // 怎么
    "\xE5\xA6\x82\xE4\xBD\x95",  // 如何
    "\xE5\xA4\x9A\xE5\xB0\x91",  // 多少
    "\xE6\x98\xAF\xE5\x90\xA6",  // 是否
    "\xE8\xAF\xB7\xE9\x97\xAE",  // 请问
};

// Changes single bytes in place and leaves the length alone, so offsets found in the result are
// valid in the original text. AddConnectorHalves depends on that.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The plan keeps the original spelling while the set holds lower-cased copies for comparison. The
// cap must be set before the first addition, because at 0 the builder already counts as full.
struct PlanBuilder {
  QueryPlan plan;
  std::unordered_set<std::string> seen;
  size_t max = 0;

  bool Full() const { return plan.subqueries.size() >= max; }
};

// Single entry point for all rules. After "Tax Rate" has been added, " tax rate " is dropped,
// because trimming and lower-casing come before the comparison.
void AddSubquery(const std::string& candidate, PlanBuilder& builder) {
  std::string trimmed = TrimWhitespace(candidate);
  if (trimmed.empty() || builder.Full()) return;
  if (!builder.seen.insert(LowerAscii(trimmed)).second) return;
  builder.plan.subqueries.push_back(std::move(trimmed));
}

bool IsQueryStopWord(std::string_view text) {
  for (std::string_view word : kStopWords) {
    if (text == word) return true;
  }
  return false;
}

// The pieces between "?", ";", line feeds, "；" and "？", trimmed, without
// empty ones.
std::vector<std::string> SplitQueryOnDelimiters(const std::string& query) {
  std::vector<std::string> pieces;
  const std::string_view text(query);
  size_t begin = 0;
  size_t i = 0;
  // Takes the text from the last cut up to the given end, then skips the delimiter. For "a?b；c"
  // the cuts are (1, 1), (3, 3) and finally (7, 0), giving "a", "b" and "c".
  auto cut = [&](size_t end, size_t width) {
    std::string piece = TrimWhitespace(std::string(text.substr(begin, end - begin)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    begin = end + width;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '?' || c == ';' || c == '\n') {
      cut(i, 1);
      // Near the end the substring is shorter than three bytes and simply fails to match.
      // Advancing by single bytes cannot match inside another character of valid UTF-8, since both
      // delimiters start with a lead byte.
      i += 1;
    } else if (text.substr(i, 3) == kFullWidthSemicolon ||
               text.substr(i, 3) == kFullWidthQuestion) {
      cut(i, 3);
      i += 3;
    } else {
      i += 1;
    }
  }
  // The tail has no delimiter after it. For a query without any delimiter this is the whole query,
  // which AddSubquery later drops as a repeat.
  cut(text.size(), 0);
  return pieces;
}

// A run of CJK characters (three bytes each): the run itself when it has 2
// to 8 characters, then its neighbouring pairs; stop words add nothing.
void AddCjkRunSubqueries(const std::string& run, PlanBuilder& builder) {
  // Fewer than two three-byte characters cannot form a pair.
  if (run.size() <= 5) return;
  const size_t characters = run.size() / 3;
  if (characters >= 2 && characters <= 8 && !IsQueryStopWord(run)) AddSubquery(run, builder);
  // Pairs overlap: a run of three characters gives those at bytes 0 and 3. For a run of two, the
  // pair equals the run and is dropped as a repeat.
  for (size_t k = 0; k + 1 < characters; ++k) {
    if (builder.Full()) return;
    const std::string pair = run.substr(k * 3, 6);
    if (!IsQueryStopWord(pair)) AddSubquery(pair, builder);
  }
}

// Derives the length from the lead byte. Stray continuation bytes and sequences that would pass
// the end count as 1, so a caller's walk keeps advancing and stays within the text.
size_t CharacterLength(const std::string& text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  if ((lead & 0xE0u) == 0xC0u) {
    length = 2;
  } else if ((lead & 0xF0u) == 0xE0u) {
    length = 3;
  } else if ((lead & 0xF8u) == 0xF0u) {
    length = 4;
  }
  return at + length > text.size() ? 1 : length;
}

// A phrase must be closed by the same character that opened it. Unclosed quotes and empty pairs
// add nothing, and the scan goes on at the next byte.
void AddQuotedPhrases(const std::string& query, PlanBuilder& builder) {
  size_t i = 0;
  while (i < query.size()) {
    const char c = query[i];
    if (c == '"' || c == '\'') {
      const size_t j = query.find(c, i + 1);
      if (j != std::string::npos && j > i + 1) {
        AddSubquery(query.substr(i + 1, j - i - 1), builder);
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
}

// Runs only while fewer than two sub-queries exist and the query has at least 25 bytes. "compare
// apples and oranges today" has 32 bytes and " and " at byte 14, so it gives "compare apples" and
// "oranges today".
void AddConnectorHalves(const std::string& query, PlanBuilder& builder) {
  if (builder.plan.subqueries.size() >= 2 || query.size() < kConnectorMinBytes) return;
  const std::string lowered = LowerAscii(query);
  for (std::string_view connector : kConnectors) {
    const size_t p = lowered.find(connector);
    // Only the first occurrence counts: when it lies before byte 4, the search turns to the next
    // connector, not to a later occurrence of this one.
    if (p == std::string::npos || p < kConnectorMinPosition) continue;
    AddSubquery(query.substr(0, p), builder);
    AddSubquery(query.substr(p + connector.size()), builder);
    return;
  }
}

void AddCjkRuns(const std::string& query, PlanBuilder& builder) {
  if (builder.Full()) return;
  std::string run;
  size_t i = 0;
  while (i < query.size()) {
    const size_t length = CharacterLength(query, i);
    const auto lead = static_cast<unsigned char>(query[i]);
    // These lead bytes cover U+4000 to U+9FFF, so ASCII, full-width punctuation and kana all end a
    // run.
    if (length == 3 && lead >= 0xE4 && lead <= 0xE9) {
      run.append(query, i, 3);
    } else if (!run.empty()) {
      AddCjkRunSubqueries(run, builder);
      run.clear();
    }
    i += length;
  }
  // A run that reaches the end of the query has no following character to close it.
  if (!run.empty()) AddCjkRunSubqueries(run, builder);
}

}  // namespace

QueryPlan PlanAgenticQueries(const std::string& query, const QueryPlannerOptions& options) {
  PlanBuilder builder;
  builder.max = static_cast<size_t>(options.max_subqueries > 0 ? options.max_subqueries
                                                               : kDefaultMaxSubqueries);
  builder.plan.mode = "heuristic";
  const std::string trimmed = TrimWhitespace(query);
  if (trimmed.empty()) {
    builder.plan.mode = "empty";
    return std::move(builder.plan);
  }
  // The whole query goes first and so holds the first slot whatever the other rules find.
  AddSubquery(trimmed, builder);
  AddQuotedPhrases(trimmed, builder);
  for (const std::string& piece : SplitQueryOnDelimiters(trimmed)) AddSubquery(piece, builder);
  AddConnectorHalves(trimmed, builder);
  AddCjkRuns(trimmed, builder);
  builder.plan.mode = builder.plan.subqueries.size() >= 2 ? "heuristic" : "single";
  // Returning a member does not move it implicitly, so the explicit move avoids copying the plan.
  return std::move(builder.plan);
}

}  // namespace vexa::modules::knowledge
