// Post-processing of OCR text: the Markdown record of a Chinese resident
// identity card, and the repair of misread or glued field labels.
//
// libstdc++'s std::regex recurses once per character of a match attempt, so
// a long run of white space inside a birth-date match could exhaust the
// stack. Both patterns therefore run on a copy in which each run of ASCII
// white space is one space; no real card's match changes by that.
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "src/ocr_internal.h"
#include "vexa/modules/knowledge/core/text/utf8.h"

namespace vexa::modules::knowledge {
namespace {

using std::string_view_literals::operator""sv;

// Labels that KrOcrSeparateGluedLabels sets apart from their values. 身份号码 is also the tail of
// 公民身份号码; it is not split twice, because a label already followed by ":" is left alone.
constexpr std::string_view kFieldLabels[] = {
    "公民身份号码", "身份号码", "签发机关", "有效期限", "住址", "出生", "姓名", "性别", "民族"};
// Pairs of misread and corrected text, applied from top to bottom, each on the result of the one
// before. 性男民旅 first becomes 性男民族 and then 性别男民族.
constexpr std::pair<std::string_view, std::string_view> kMisreads[] = {
    {"民旅", "民族"},
    {"民获", "民族"},
    {"民簇", "民族"},
    {"性刮", "性别"},
    {"性另", "性别"},
    {"住扯", "住址"},
    {"出牛", "出生"},
    {"公民身份号玛", "公民身份号码"},
    {"公民身份号碼", "公民身份号码"},
    {"性男民族", "性别男民族"},
    {"性女民族", "性别女民族"},
    {"性男民", "性别男民"},
    {"性女民", "性别女民"}};
// Applied after the misreads, as each entry needs the corrected 性别 and 民族. The replacements
// already carry ": ", so the label pass that follows does not add a second one.
constexpr std::pair<std::string_view, std::string_view> kSexSplits[] = {
    {"性别男民族", "性别: 男\n民族: "},
    {"性别女民族", "性别: 女\n民族: "},
    {"性别: 男民族", "性别: 男\n民族: "},
    {"性别: 女民族", "性别: 女\n民族: "}};
// PickNameCandidate drops a candidate only when it equals one of these entirely; a longer name
// containing such a character is kept.
constexpr std::string_view kNeverNames[] = {"男", "女", "汉", "回", "年", "月", "日",
                                            "省", "市", "县", "乡", "村", "号", "楼",
                                            "组", "东", "西", "南", "北"};
const std::vector<std::string_view> kNameStops = {"性别", "民族",         "出生",
                                                  "住址", "公民身份号码", "身份号码"};
const std::vector<std::string_view> kAddressStops = {"公民身份号码", "身份号码", "出生",
                                                     "性别",         "民族",     "姓名"};
const std::vector<std::string_view> kAddressLabels = {"住址", "地址"};

struct Patterns {
  std::regex id_number;
  std::regex birth_date;
};

// Compiles the patterns once, on first use and under call_once, so concurrent first calls are
// fine. The object is never deleted, which keeps it usable while other statics are destroyed at
// exit.
const Patterns& GetPatterns() {
  static std::once_flag once;
  static const Patterns* patterns = nullptr;
  std::call_once(once, [] {
    // The number pattern takes 18 characters: 6 digits, an 8-digit date starting with 18, 19 or
    // 20, 3 digits, and a final digit or X. It tests the shape only, not the check digit or the
    // length of the month.
    patterns = new Patterns{
        std::regex(
            R"(([1-9]\d{5}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]))",
            std::regex::ECMAScript),
        std::regex("([12]\\d{3}\\s*年\\s*\\d{1,2}\\s*月\\s*\\d{1,2}\\s*日)",
                   std::regex::ECMAScript)};
  });
  return *patterns;
}

// The range from tab to carriage return covers codes 9 to 13. Bytes of multi-byte UTF-8 characters
// fall outside it whether char is signed or not.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The copy the patterns run on: each run of ASCII white space is one space.
std::string SingleSpaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (IsAsciiSpace(c)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains its own pattern is
// not replaced again. The pattern must not be empty, as it would match at each position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string RemoveLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// Takes up to count whole characters from byte offset start. A character cut off by the end of the
// text is left out, and a start at or past the end gives an empty string.
std::string Utf8Prefix(const std::string& text, size_t start, size_t count) {
  size_t end = start;
  for (size_t taken = 0; taken < count && end < text.size(); ++taken) {
    const size_t length = Utf8SequenceLength(static_cast<unsigned char>(text[end]));
    if (end + length > text.size()) break;
    end += length;
  }
  return start < text.size() ? text.substr(start, end - start) : std::string();
}

std::string NormalizeIdCardMisreads(std::string text) {
  for (const auto& [from, to] : kMisreads) text = ReplaceAll(std::move(text), from, to);
  return text;
}

// Unlike SingleSpaced, this keeps line feeds and trims both ends. A carriage return is dropped
// without ending the run, so space, CR, space becomes one space.
std::string CollapseSpaceRuns(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == ' ' || c == '\t') {
      if (!in_run) out += ' ';
      in_run = true;
      continue;
    }
    out += c;
    in_run = false;
  }
  return TrimWhitespace(out);
}

bool HasIdNumber(const std::string& text) {
  return std::regex_search(SingleSpaced(text), GetPatterns().id_number);
}

// Returns the first match, or an empty string. The result holds no white space, so callers can
// look it up in text whose spacing differs from the copy searched here.
std::string FindIdNumber(const std::string& text) {
  const std::string copy = SingleSpaced(text);
  std::smatch match;
  if (!std::regex_search(copy, match, GetPatterns().id_number)) return {};
  return match.str(1);
}

// Skips ":", space, line feed, tab and whole 3-byte characters led by 0xEF
// (full-width punctuation) from pos.
size_t SkipSeparators(const std::string& text, size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ':' || c == ' ' || c == '\n' || c == '\t') {
      ++pos;
    } else if (static_cast<unsigned char>(c) == 0xEF && pos + 3 <= text.size()) {
      // The full-width colon is the bytes EF BC 9A. The length test keeps pos within the text,
      // which callers rely on when they subtract it from an end offset.
      pos += 3;
    } else {
      break;
    }
  }
  return pos;
}

// Gives the text's size when no word is found, so the caller's value runs to the end. With from
// inside the text the result is never below from, and end - start cannot wrap.
size_t EarliestOf(const std::string& text, const std::vector<std::string_view>& words,
                  size_t from) {
  size_t end = text.size();
  for (std::string_view word : words) {
    const size_t at = text.find(word, from);
    if (at != std::string::npos && at < end) end = at;
  }
  return end;
}

// The label that stands first in the text wins, not the first in the list. The value runs from
// after the separators to the nearest stop word, or to the end when stops is empty.
std::string ExtractAfterLabel(const std::string& text, const std::vector<std::string_view>& labels,
                              const std::vector<std::string_view>& stops) {
  size_t best = std::string::npos;
  size_t best_length = 0;
  for (std::string_view label : labels) {
    const size_t at = text.find(label);
    if (at != std::string::npos && (best == std::string::npos || at < best)) {
      best = at;
      best_length = label.size();
    }
  }
  if (best == std::string::npos) return {};
  const size_t start = SkipSeparators(text, best + best_length);
  const size_t end = EarliestOf(text, stops, start);
  return TrimWhitespace(CollapseSpaceRuns(text.substr(start, end - start)));
}

// An ID number alone is not enough, since other documents carry one; at least two of the five
// label groups must appear too. Each group counts once: a text with both 身份 and 公民 but no other
// label scores 1 and is refused.
bool LooksLikeIdCard(const std::string& text) {
  if (!HasIdNumber(text)) return false;
  int groups = 0;
  if (Contains(text, "身份") || Contains(text, "公民")) ++groups;
  if (Contains(text, "住址") || Contains(text, "地址")) ++groups;
  if (Contains(text, "出生")) ++groups;
  if (Contains(text, "民族") || Contains(text, "民旅")) ++groups;
  if (Contains(text, "性别") || Contains(text, "性男") || Contains(text, "性女")) ++groups;
  return groups >= 2;
}

// Looks at the single character directly after 性别 and accepts only 男 or 女. The fallback handles
// readings in which 别 was lost.
std::string ExtractSex(const std::string& flat) {
  const size_t at = flat.find("性别");
  if (at != std::string::npos) {
    const std::string value = Utf8Prefix(flat, at + "性别"sv.size(), 1);
    if (value == "男" || value == "女") return value;
  }
  if (Contains(flat, "性男")) return "男";
  if (Contains(flat, "性女")) return "女";
  return {};
}

// Takes at most four characters after the label and cuts them at a stop word found whole among
// them: 民族汉出生1990 yields 汉出生1, which is cut to 汉.
std::string ExtractEthnicity(const std::string& flat) {
  const size_t at = flat.find("民族");
  if (at == std::string::npos) return {};
  std::string value = Utf8Prefix(flat, at + "民族"sv.size(), 4);
  for (std::string_view stop : {"出生"sv, "住址"sv, "公民"sv, "性别"sv}) {
    const size_t cut = value.find(stop);
    if (cut != std::string::npos) value = TrimWhitespace(value.substr(0, cut));
  }
  return value;
}

// Searches from 出生 onwards first, so that another date earlier in the text is not preferred, and
// then the whole text. Since the copy has only plain spaces, erasing ' ' is enough: "1990 年 1 月 2
// 日" becomes "1990年1月2日".
std::string ExtractBirthDate(const std::string& flat) {
  const auto search = [](const std::string& text) -> std::string {
    const std::string copy = SingleSpaced(text);
    std::smatch match;
    if (!std::regex_search(copy, match, GetPatterns().birth_date)) return {};
    std::string date = match.str(1);
    std::erase(date, ' ');
    return date;
  };
  const size_t at = flat.find("出生");
  if (at != std::string::npos) {
    std::string date = search(flat.substr(at));
    if (!date.empty()) return date;
  }
  return search(flat);
}

std::string ExtractAddress(const std::string& flat, const std::string& id_number) {
  std::string value = ExtractAfterLabel(flat, kAddressLabels, kAddressStops);
  if (!id_number.empty()) {
    // The number can follow the address without a label between them; everything from it onwards
    // is cut off.
    const size_t at = value.find(id_number);
    if (at != std::string::npos) value = TrimWhitespace(value.substr(0, at));
  }
  return TrimWhitespace(value);
}

// Returns whatever lies between the label and the next known label. It does not judge whether that
// is a name; KrOcrTryFormatIdCard checks the length.
std::string NameAfterLabel(const std::string& flat) {
  const size_t at = flat.find("姓名");
  if (at == std::string::npos) return {};
  const size_t start = SkipSeparators(flat, at + "姓名"sv.size());
  const size_t end = EarliestOf(flat, kNameStops, start);
  return TrimWhitespace(CollapseSpaceRuns(flat.substr(start, end - start)));
}

bool IsNeverName(std::string_view text) {
  for (std::string_view word : kNeverNames) {
    if (text == word) return true;
  }
  return false;
}

// Looks for the name among single regions, for cards whose 姓名 label was not read. Regions that
// hold a label, a sex or an ID number are passed over, as are those longer than 24 bytes.
std::string NameFromRegions(const std::vector<KrOcrRegion>& regions) {
  std::string result;
  for (const KrOcrRegion& region : regions) {
    const std::string text =
        CollapseSpaceRuns(RemoveLineFeeds(TrimWhitespace(NormalizeIdCardMisreads(region.text))));
    if (text.empty() || text.size() > 24) continue;
    if (Contains(text, "身份") || Contains(text, "住址") || Contains(text, "出生") ||
        Contains(text, "民族") || Contains(text, "性别") || HasIdNumber(text) || text == "男" ||
        text == "女") {
      continue;
    }
    size_t chars = 0;
    bool qualifies = true;
    for (size_t i = 0; i < text.size();) {
      // Lead bytes E4 to E9 cover U+4000 to U+9FFF, the main range of Chinese characters, and C2
      // admits the middle dot used in some names. A digit, a Latin letter or other punctuation
      // disqualifies the region.
      const auto lead = static_cast<unsigned char>(text[i]);
      const size_t length = Utf8SequenceLength(lead);
      if (!((lead >= 0xE4 && lead <= 0xE9) || lead == 0xC2 || lead == 0xE2) ||
          i + length > text.size()) {
        qualifies = false;
        break;
      }
      i += length;
      ++chars;
    }
    if (!qualifies || chars < 1 || chars > 4) continue;
    // The longest text wins, and of equal lengths the later one: 9 bytes (three characters)
    // replaces 6. A single character is kept only while nothing else has been found.
    if (chars >= 2 && text.size() >= result.size()) {
      result = text;
    } else if (result.empty()) {
      result = text;
    }
  }
  return result;
}

// Last resort: scans the flat text for runs of Chinese characters, taken in pieces of at most six,
// and drops pieces of more than four characters. Reading up to six shows that a run is too long to
// be a name.
std::string PickNameCandidate(const std::string& flat) {
  std::string result;
  const auto name_lead = [](unsigned char b) { return b >= 0xE4 && b <= 0xE9; };
  for (size_t i = 0; i < flat.size();) {
    const auto byte = static_cast<unsigned char>(flat[i]);
    if (!name_lead(byte)) {
      // The step is capped at the bytes left, so i never passes the end on a cut-off character.
      i += std::min(Utf8SequenceLength(byte), flat.size() - i);
      continue;
    }
    size_t end = i;
    size_t chars = 0;
    while (chars < 6 && end < flat.size()) {
      const auto lead = static_cast<unsigned char>(flat[end]);
      if (!name_lead(lead) && lead != 0xC2) break;
      const size_t length = Utf8SequenceLength(lead);
      if (end + length > flat.size()) break;
      end += length;
      ++chars;
    }
    // Reached when a lead byte's character is cut off by the end of the text; without this step
    // the loop would never advance.
    if (chars == 0) {
      ++i;
      continue;
    }
    const std::string candidate = flat.substr(i, end - i);
    i = end;
    if (chars > 4 || IsNeverName(candidate)) continue;
    // A candidate directly after 姓名 replaces one that is no longer than itself. Without that
    // label, the first candidate of two or more characters stands.
    if (candidate.size() >= result.size() && Contains(flat, "姓名" + candidate)) {
      result = candidate;
    } else if (chars >= 2 && result.empty()) {
      result = candidate;
    }
  }
  return result;
}

std::string JoinNonEmptyRegionTexts(const std::vector<KrOcrRegion>& regions) {
  std::string out;
  bool first = true;
  for (const KrOcrRegion& region : regions) {
    if (region.text.empty()) continue;
    if (!first) out += '\n';
    out += region.text;
    first = false;
  }
  return out;
}

}  // namespace

// Corrects misreads, splits sex from ethnicity, then puts ": " after each label that has a value
// attached: 住址某村 becomes "住址: 某村". The order matters, as the later steps search for the corrected
// labels.
std::string KrOcrSeparateGluedLabels(std::string text) {
  text = NormalizeIdCardMisreads(std::move(text));
  for (const auto& [from, to] : kSexSplits) text = ReplaceAll(std::move(text), from, to);
  for (std::string_view label : kFieldLabels) {
    size_t pos = 0;
    while ((pos = text.find(label, pos)) != std::string::npos) {
      const size_t after = pos + label.size();
      // A label at the very end has no value to separate and stays as it is.
      if (after == text.size()) break;
      const char next = text[after];
      if (next == '\n' || next == '\t' || next == ' ' || next == ':') {
        pos = after;
        continue;
      }
      text.insert(after, ": ");
      // Continues after the inserted ": ", so the same label is not found again.
      pos = after + 2;
    }
  }
  return text;
}

// Returns an empty string when the text is not a card, which tells RecognizeIn to treat it as
// ordinary text. Fields come from the joined text first; the regions then refine the address and
// can supply the name.
std::string KrOcrTryFormatIdCard(const std::string& text, const std::vector<KrOcrRegion>& regions) {
  const std::string card =
      NormalizeIdCardMisreads(text.empty() ? JoinNonEmptyRegionTexts(regions) : text);
  // Dropping line feeds rejoins labels and numbers that OCR split over two lines, so the field
  // searches run on this form.
  const std::string flat = CollapseSpaceRuns(RemoveLineFeeds(card));
  if (!LooksLikeIdCard(flat) && !LooksLikeIdCard(card)) return {};

  const std::string id_number = FindIdNumber(flat);
  const std::string sex = ExtractSex(flat);
  const std::string ethnicity = ExtractEthnicity(flat);
  const std::string birth = ExtractBirthDate(flat);
  std::string address = ExtractAddress(flat, id_number);

  std::string region_address;
  std::string extra;
  for (const KrOcrRegion& region : regions) {
    const std::string region_text =
        CollapseSpaceRuns(RemoveLineFeeds(NormalizeIdCardMisreads(region.text)));
    if (Contains(region_text, "住址") || Contains(region_text, "地址")) {
      // No stop words here: the value is the rest of this region. If several regions carry an
      // address label, the last non-empty value is kept.
      std::string value = ExtractAfterLabel(region_text, kAddressLabels, {});
      if (!value.empty()) region_address = std::move(value);
    } else if ((Contains(region_text, "村") || Contains(region_text, "号")) &&
               !Contains(region_text, "身份") && region_text.size() <= 48 &&
               !HasIdNumber(region_text)) {
      // An unlabelled short region with 村 or 号 is taken as the second line of an address. The
      // limit of 48 bytes is 16 Chinese characters; the test for 身份 keeps out the number's label,
      // which also contains 号.
      extra = region_text;
    }
  }
  // The region's address replaces the one cut from the joined text, and the extra line is added
  // only if not yet contained: 某省某县 plus 某村12号 gives 某省某县某村12号.
  if (!region_address.empty()) address = region_address;
  if (!extra.empty() && !Contains(address, extra)) address += extra;

  std::string name = NameAfterLabel(flat);
  if (name.empty() || name.size() > 24) name = NameFromRegions(regions);
  // Three bytes hold a single Chinese character, too short for a full name. The scan's candidate
  // is taken only if it is longer than what is already there.
  if (name.size() <= 3) {
    std::string candidate = PickNameCandidate(flat);
    if (candidate.size() > name.size()) name = std::move(candidate);
  }
  if (id_number.empty() && name.empty() && address.empty()) return {};

  std::string out = "## 居民身份证\n\n";
  // Leaves out the whole line when a value is empty, so the record shows only the fields that were
  // found.
  const auto field = [&out](std::string_view prefix, const std::string& value) {
    if (value.empty()) return;
    out += prefix;
    out += value;
    out += '\n';
  };
  field("- 姓名: ", name);
  field("- 性别: ", sex);
  field("- 民族: ", ethnicity);
  field("- 出生: ", birth);
  field("- 住址: ", address);
  field("- 公民身份号码: ", id_number);
  return TrimWhitespace(out);
}

}  // namespace vexa::modules::knowledge
