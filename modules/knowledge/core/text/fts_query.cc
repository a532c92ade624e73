// Full-text query escaping: user text in, a list of quoted FTS5 phrases out.
#include "vexa/modules/knowledge/core/text/fts_query.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ondrik/platform/utf8.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {

namespace {

constexpr size_t kMaxTerms = 40;
constexpr size_t kMaxWholeCjkRun = 8;
constexpr std::string_view kEmptyPhrase = "\"\"";
constexpr std::string_view kTermSeparator = " OR ";

// Chinese function words and question phrases that never make a term.
const std::unordered_set<std::string>& StopWords() {
  static const std::unordered_set<std::string> kWords = {
      "的",   "是",   "了",   "吗",     "呢",     "吧",    "啊",   "么",   "在",   "有",   "和",
      "与",   "或",   "及",   "为",     "被",     "把",    "对",   "从",   "到",   "里",   "中",
      "上",   "下",   "个",   "这",     "那",     "就",    "都",   "也",   "很",   "最",   "更",
      "而",   "且",   "但",   "如果",   "因为",   "所以",  "什么", "哪些", "哪个", "哪里", "哪儿",
      "谁",   "怎",   "怎么", "怎样",   "如何",   "多少",  "几",   "是否", "可否", "能否", "请问",
      "告诉", "一下", "一个", "哪些是", "是什么", "多少是"};
  return kWords;
}

bool IsRemovedAsciiPunctuation(char c) {
  static constexpr std::string_view kRemoved = "!\"()*,:;?[]^{|}~";
  return kRemoved.find(c) != std::string_view::npos;
}

// The removed CJK, full-width and curly-quote punctuation; all are encoded in
// three bytes.
bool IsRemovedWidePunctuation(uint32_t cp) {
  switch (cp) {
    case 0x3001:
    case 0x3002:
    case 0x300A:
    case 0x300B:
    case 0x3010:
    case 0x3011:
    case 0xFF01:
    case 0xFF08:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
      return true;
    default:
      return false;
  }
}

bool IsContinuation(char c) { return ondrik::utf8::IsContinuation(static_cast<unsigned char>(c)); }

bool IsRemovedCharacter(const std::string& text, size_t begin, size_t end) {
  const size_t length = end - begin;
  if (length == 1) return IsRemovedAsciiPunctuation(text[begin]);
  if (length != 3 || !IsContinuation(text[begin + 1]) || !IsContinuation(text[begin + 2])) {
    return false;
  }
  return IsRemovedWidePunctuation(DecodeUtf8Char(text, begin, end));
}

// Drops the removed punctuation, copying every other character's bytes
// unchanged. Every double-quote byte and every NUL byte goes first, also one
// that the lead-byte walk would take into a malformed multi-byte character: a
// quote inside a term would end the phrase early, and FTS5 reads its query
// only up to a NUL, which leaves the phrase unterminated.
std::string CleanQuery(const std::string& query) {
  std::string unquoted = query;
  std::erase_if(unquoted, [](char c) { return c == '"' || c == '\0'; });
  const std::vector<size_t> starts = Utf8CharStarts(unquoted);
  std::string cleaned;
  cleaned.reserve(unquoted.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    if (IsRemovedCharacter(unquoted, starts[k], starts[k + 1])) continue;
    cleaned.append(unquoted, starts[k], starts[k + 1] - starts[k]);
  }
  return cleaned;
}

bool IsAsciiWordChar(uint32_t cp) {
  if (cp >= 0x80) return false;
  const char c = static_cast<char>(cp);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

bool IsTrailingWordTrim(uint32_t cp) { return cp == '.' || cp == '-' || cp == '@'; }

bool IsAsciiSpaceByte(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The accepted terms in order of acceptance.
class TermList {
 public:
  void Offer(std::string term) {
    if (terms_.size() >= kMaxTerms) return;
    if (StopWords().count(term) > 0) return;
    if (!seen_.insert(term).second) return;
    terms_.push_back(std::move(term));
  }

  bool empty() const { return terms_.empty(); }

  std::string Join() const {
    if (terms_.empty()) return std::string(kEmptyPhrase);
    std::string out;
    for (size_t i = 0; i < terms_.size(); ++i) {
      if (i > 0) out.append(kTermSeparator);
      out.push_back('"');
      out.append(terms_[i]);
      out.push_back('"');
    }
    return out;
  }

 private:
  std::vector<std::string> terms_;
  std::unordered_set<std::string> seen_;
};

// Picks the terms out of the cleaned text, character by character.
class Tokenizer {
 public:
  Tokenizer(const std::string& text, TermList& terms)
      : text_(text), starts_(Utf8CharStarts(text)), count_(starts_.size() - 1), terms_(terms) {}

  void Run() {
    size_t i = 0;
    while (i < count_) {
      const uint32_t cp = CodePoint(i);
      if (IsGapWhitespace(cp)) {
        ++i;
      } else if (IsAsciiWordChar(cp)) {
        i = TakeAsciiWord(i);
      } else if (IsCjkCodePoint(cp)) {
        i = TakeCjkRun(i);
      } else {
        ++i;
      }
    }
  }

 private:
  uint32_t CodePoint(size_t k) const { return DecodeUtf8Char(text_, starts_[k], starts_[k + 1]); }

  // Characters [first, last) as bytes.
  std::string Slice(size_t first, size_t last) const {
    return text_.substr(starts_[first], starts_[last] - starts_[first]);
  }

  size_t TakeAsciiWord(size_t begin) {
    size_t end = begin;
    while (end < count_ && IsAsciiWordChar(CodePoint(end))) ++end;
    size_t kept = end;
    while (kept > begin && IsTrailingWordTrim(CodePoint(kept - 1))) --kept;
    if (kept - begin >= 2) terms_.Offer(Slice(begin, kept));
    return end;
  }

  size_t TakeCjkRun(size_t begin) {
    size_t end = begin;
    while (end < count_ && IsCjkCodePoint(CodePoint(end))) ++end;
    const size_t n = end - begin;
    if (n == 1) {
      terms_.Offer(Slice(begin, end));
      return end;
    }
    if (n <= kMaxWholeCjkRun) terms_.Offer(Slice(begin, end));
    for (size_t k = begin; k + 2 <= end; ++k) terms_.Offer(Slice(k, k + 2));
    for (size_t k = begin; k + 3 <= end; ++k) terms_.Offer(Slice(k, k + 3));
    return end;
  }

  const std::string& text_;
  const std::vector<size_t> starts_;
  const size_t count_;
  TermList& terms_;
};

// The fallback when no term was found: the whitespace-separated pieces of the
// cleaned text.
void OfferWhitespacePieces(const std::string& text, TermList& terms) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsAsciiSpaceByte(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !IsAsciiSpaceByte(text[end])) ++end;
    if (end > pos) terms.Offer(text.substr(pos, end - pos));
    pos = end;
  }
}

}  // namespace

std::string EscapeFtsQuery(const std::string& query) {
  const std::string cleaned = CleanQuery(query);
  TermList terms;
  Tokenizer(cleaned, terms).Run();
  if (terms.empty()) OfferWhitespacePieces(cleaned, terms);
  return terms.Join();
}

namespace {

// The longest prefix of at most `budget` bytes that ends at a character
// boundary (before a lead or ASCII byte).
size_t Utf8PrefixBytes(const std::string& text, size_t budget) {
  if (text.size() <= budget) return text.size();
  size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string EscapeBoundedFtsQuery(const std::string& query, bool* truncated) {
  bool cut = query.size() > kFtsQueryInputBytes;
  const std::string expression =
      EscapeFtsQuery(cut ? query.substr(0, Utf8PrefixBytes(query, kFtsQueryInputBytes)) : query);
  // The expression is "\"\"" or quoted terms joined by " OR "; no term
  // holds a quote, so the terms are the texts between quote pairs.
  std::vector<std::string> terms;
  size_t pos = 0;
  while (true) {
    const size_t open = expression.find('"', pos);
    if (open == std::string::npos) break;
    const size_t close = expression.find('"', open + 1);
    if (close == std::string::npos) break;
    terms.push_back(expression.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  std::string bounded;
  for (std::string& term : terms) {
    if (term.size() > kFtsQueryTermBytes) {
      term.resize(Utf8PrefixBytes(term, kFtsQueryTermBytes));
      cut = true;
    }
    const size_t added = (bounded.empty() ? 0 : kTermSeparator.size()) + term.size() + 2;
    if (!bounded.empty() && bounded.size() + added > kFtsQueryExpressionBytes) {
      cut = true;
      break;
    }
    if (!bounded.empty()) bounded.append(kTermSeparator);
    bounded.push_back('"');
    bounded.append(term);
    bounded.push_back('"');
  }
  if (bounded.empty()) bounded = std::string(kEmptyPhrase);
  if (truncated != nullptr) *truncated = cut;
  return bounded;
}

}  // namespace vexa::modules::knowledge
