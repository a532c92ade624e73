// Rebuilds reading-order text from OCR regions: per image, optional column
// detection, lines by vertical centre, blocks cut at wide gaps, label/value
// pairs as list items, optional headings and paragraph gaps; region texts
// the layout lost are appended so that nothing recognised is dropped.
//
// All geometry is single precision. Coordinates that are not finite read as
// 0, and every sort is the merge sort of ocr_internal.h, which stays in
// bounds even where a comparator is not a strict order (the item order below
// is not transitive, and huge coordinates can make sums infinite).
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "src/ocr_internal.h"

namespace vexa::modules::knowledge {
namespace {

// Turns one image's regions into LayoutItems, assigns each a column, groups them into LayoutLines
// by vertical centre, cuts the lines into LayoutBlocks at wide gaps and renders the blocks as
// text. Lines and segments hold pointers into the item vector, so that vector must not grow or
// move once they are built; blocks copy their text and are independent of it. The typical text
// height, passed along as h, scales most distance limits, so it is computed before columns or
// lines. KrOcrRebuildLayout runs these steps per image index and adds back texts the layout does
// not contain.
struct LayoutItem {
  const KrOcrRegion* region = nullptr;
  std::string text;    // the region's text, trimmed
  bool label = false;  // LooksLikeLabel(text)
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float center_x = 0.0f;
  float center_y = 0.0f;
  float height = 0.0f;
  float width = 0.0f;
  // Counted from 0 at the left; it stays 0 for the whole image unless DetectColumns accepts a
  // split.
  int32_t column = 0;
};

struct LayoutLine {
  std::vector<LayoutItem*> items;
  float sum_center_y = 0.0f;
  int32_t column = 0;
  // Needs at least one item, or it divides by zero; BuildLayoutBlocks adds an item right after it
  // creates a line.
  float Mean() const { return sum_center_y / static_cast<float>(items.size()); }
};

struct LayoutBlock {
  std::string text;
  float top = 0.0f;
  float bottom = 0.0f;
  float left = 0.0f;
  float right = 0.0f;
  // The height of the tallest item, not bottom minus top, so a block whose items sit at uneven
  // levels does not look like large type to the heading test.
  float height = 0.0f;
  int32_t column = 0;
  // Set for merged "- key: value" blocks, which keeps them from being rendered as headings.
  bool is_pair = false;
};

using Segment = std::vector<const LayoutItem*>;

bool IsLayoutSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string TrimLayoutText(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsLayoutSpace(text[begin])) ++begin;
  while (end > begin && IsLayoutSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Counts code points, not bytes. A stray byte counts as one character, and a sequence cut off by
// the end of the text stops the count without being counted, so nothing past the end is read.
size_t CountUtf8Chars(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(static_cast<unsigned char>(text[i]));
    if (i + length > text.size()) break;
    i += length;
    ++count;
  }
  return count;
}

bool ContainsCjk(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = Utf8SequenceLength(lead);
    if (i + length > text.size()) break;
    uint32_t cp = 0;
    if (length == 1 && lead >= 0x80) {
      ++i;  // a stray byte
      continue;
    }
    if (length == 1) {
      cp = lead;
    } else {
      // Keeps the payload bits of the lead byte: for a length of 3 the mask is 0x0F. The bytes E7
      // B1 BB give 0x7, then 0x1F1, then 0x7C7B, which lies in the first range below.
      cp = lead & (0xFFu >> (length + 1));
      for (size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
    }
    // Besides ideographs this accepts CJK punctuation and full-width forms, so a text whose one
    // such character is a full-width colon counts as CJK. Kana and Hangul syllables are outside
    // these ranges.
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
        (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x3000 && cp <= 0x303F) ||
        (cp >= 0xFF00 && cp <= 0xFFEF)) {
      return true;
    }
    i += length;
  }
  return false;
}

// Takes a copy because it sorts. An even count averages the two middle values: 10, 20, 30, 50
// gives 25. An empty list gives 0, which callers replace with a floor or a fallback.
float MedianOf(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  StableMergeSort(values, [](float a, float b) { return a < b; });
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2.0f;
}

bool HasFieldKeyword(std::string_view text) {
  static constexpr std::string_view kKeywords[] = {"类型", "号码", "日期", "邮箱",
                                                   "名称", "状态", "持有", "服务器"};
  for (std::string_view keyword : kKeywords) {
    if (Contains(text, keyword)) return true;
  }
  return false;
}

// Guesses from length and character mix whether a text names a field. "Due date" passes, since its
// 7 letters are fewer than its 8 characters, while "Invoice" fails because it is letters
// throughout. The result affects column scores, gap limits and pairing, so a change here shifts
// all three.
bool LooksLikeLabel(std::string_view text) {
  const size_t n = CountUtf8Chars(text);
  if (n == 0 || n > 14) return false;
  if (Contains(text, "@") || Contains(text, "http") || Contains(text, ".com") ||
      Contains(text, ".net"))
    return false;
  size_t digits = 0;
  size_t alnum = 0;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit) ++digits;
    if (digit || letter) ++alnum;
  }
  // Rejects numbers and dates: "2024-01-15" has 8 digits in 10 characters. Below six digits this
  // test does not apply.
  if (digits >= 6 && digits >= n / 2) return false;
  const bool cjk = ContainsCjk(text);
  // Without CJK, a label needs some character that is not an ASCII letter or digit, such as a
  // space or a colon. A single plain word is therefore treated as a value.
  if (!cjk && alnum >= n) return false;
  if (!cjk && n > 12) return false;
  return true;
}

float Finite(float value) { return std::isfinite(value) ? value : 0.0f; }

std::vector<LayoutItem> BuildLayoutItems(const std::vector<KrOcrRegion>& regions, int32_t index) {
  std::vector<LayoutItem> items;
  for (const KrOcrRegion& region : regions) {
    if (region.image_index != index) continue;
    std::string text = TrimLayoutText(region.text);
    if (text.empty()) continue;
    LayoutItem item;
    // Points into the caller's vector, which has to outlive the items.
    item.region = &region;
    item.label = LooksLikeLabel(text);
    item.text = std::move(text);
    item.left = Finite(region.left);
    item.top = Finite(region.top);
    const float right = Finite(region.right);
    const float bottom = Finite(region.bottom);
    // An empty or reversed box is given a size of one unit: left 40 with right 30 becomes right
    // 41. The centres, height and width below are derived from these repaired edges.
    item.right = right > item.left ? right : item.left + 1.0f;
    item.bottom = bottom > item.top ? bottom : item.top + 1.0f;
    item.center_x = (item.left + item.right) / 2.0f;
    item.center_y = (item.top + item.bottom) / 2.0f;
    item.height = item.bottom - item.top;
    item.width = item.right - item.left;
    items.push_back(std::move(item));
  }
  return items;
}

// How far apart two vertical centres may be and still share a row: 9.6 for a height of 20, and the
// floor of 5 for a height of 10.
float RowTolerance(float h) { return std::max(0.48f * h, 5.0f); }

// Rates a vertical cut at x within the span a to b; higher is better. Items ending left of the cut
// and items starting right of it form two sides, and the gap between the sides is the gutter. Wide
// gutters and even counts raise the score, while rows that look like a label beside its value
// lower it, so that a form is not torn into columns.
float ScoreColumnSplit(const std::vector<LayoutItem*>& set, float x, float a, float b, float h) {
  const float r = b - a;
  int nl = 0;
  int nr = 0;
  int nx = 0;
  float max_right = a;
  float min_left = b;
  std::vector<const LayoutItem*> lefts;
  std::vector<const LayoutItem*> rights;
  for (const LayoutItem* item : set) {
    // The margin of 3 units on either side makes an item that touches or nearly touches the cut
    // count as crossing it.
    if (item->right < x - 3.0f) {
      ++nl;
      max_right = std::max(max_right, item->right);
      lefts.push_back(item);
    } else if (item->left > x + 3.0f) {
      ++nr;
      min_left = std::min(min_left, item->left);
      rights.push_back(item);
    } else {
      ++nx;
    }
  }
  const float gutter = min_left - max_right;
  // Needs two items on each side, at most one crossing item and a wide enough gutter. The negated
  // comparison also refuses a gutter that is not a number. The result -1 lies below the score
  // FindColumnSplit accepts.
  if (nl < 2 || nr < 2 || nx > 1 || !(gutter >= std::max(0.022f * r, 24.0f))) return -1.0f;
  const float fl = static_cast<float>(nl);
  const float fr = static_cast<float>(nr);
  const float balance = 1.0f - std::fabs(fl - fr) / (fl + fr);
  const float tol = RowTolerance(h);
  float first_penalty = 0.0f;
  float second_penalty = 0.0f;
  for (const LayoutItem* left : lefts) {
    const LayoutItem* nearest = nullptr;
    float best = 0.0f;
    for (const LayoutItem* right : rights) {
      // Pairs each left item with the closest right item on the same row; items without such a
      // neighbour add no penalty.
      if (!(std::fabs(right->center_y - left->center_y) <= tol)) continue;
      const float distance = right->left - left->right;
      if (!(distance >= 0.0f)) continue;
      if (nearest == nullptr || distance < best) {
        nearest = right;
        best = distance;
      }
    }
    if (nearest == nullptr) continue;
    // A label with a value close to its right is strong evidence against a column border. In a
    // span of 1000 with three items on each side and a gutter of 100, the score is 0.2 + 0.28 +
    // 0.5 = 0.98; three such label rows take off 2.7 and the cut is refused.
    if (left->label && !nearest->label && best < 0.18f * r) {
      first_penalty += 0.9f;
    } else if ((!left->label || !nearest->label) && best < 0.1f * r) {
      second_penalty += 0.12f;
    }
  }
  return 0.2f * std::min(fl, fr) / std::max(fl, fr) + 2.8f * gutter / r + 0.5f * balance -
         0.4f * static_cast<float>(nx) - first_penalty - second_penalty;
}

struct Split {
  bool found = false;
  float x = 0.0f;
  float score = 0.0f;
};

// Tries cuts from 12% to 88% of the span in steps of about 1% and keeps the best. Fewer than six
// items or a span under 220 gives no split.
Split FindColumnSplit(const std::vector<LayoutItem*>& set, float a, float b, float h) {
  Split best;
  if (set.size() < 6 || !(b - a >= 220.0f)) return best;
  bool any = false;
  float best_score = 0.0f;
  float best_x = 0.0f;
  // The bound lies slightly above 0.88 to leave room for rounding in the repeated additions.
  for (float f = 0.12f; f <= 0.880001f; f += 0.01f) {
    const float x = a + f * (b - a);
    const float score = ScoreColumnSplit(set, x, a, b, h);
    // The strict comparison keeps the leftmost of equally good cuts.
    if (!any || score > best_score) {
      any = true;
      best_score = score;
      best_x = x;
    }
  }
  if (!any || !(best_score >= 0.15f)) return best;
  best.found = true;
  best.x = best_x;
  best.score = best_score;
  return best;
}

// Finds one split over the whole image, then looks for a second one inside either half, so there
// are at most three columns. The items keep column 0 when the first search fails.
void DetectColumns(std::vector<LayoutItem>& items, float h) {
  if (items.size() < 6) return;
  float lo = items.front().left;
  float hi = items.front().right;
  std::vector<LayoutItem*> all;
  for (LayoutItem& item : items) {
    lo = std::min(lo, item.left);
    hi = std::max(hi, item.right);
    all.push_back(&item);
  }
  const float range = hi - lo;
  const Split first = FindColumnSplit(all, lo, hi, h);
  if (!first.found) return;
  std::vector<LayoutItem*> left_group;
  std::vector<LayoutItem*> right_group;
  for (LayoutItem* item : all) {
    (item->center_x < first.x ? left_group : right_group).push_back(item);
  }
  const Split left_split = FindColumnSplit(left_group, lo, first.x, h);
  const Split right_split = FindColumnSplit(right_group, first.x, hi, h);
  Split second;
  // Of the two halves the better score wins, and a tie goes to the left half.
  if (left_split.found && left_split.score >= 0.15f &&
      (!right_split.found || left_split.score >= right_split.score)) {
    second = left_split;
  } else if (right_split.found && right_split.score >= 0.15f) {
    second = right_split;
  }
  std::vector<float> splits = {first.x};
  // A second split too near the first would leave a sliver of a column: in a range of 1000, splits
  // at 500 and 560 are 60 apart, under the 100 needed, so the second is dropped.
  if (second.found && std::fabs(second.x - first.x) > 0.1f * range) splits.push_back(second.x);
  StableMergeSort(splits, [](float a, float b) { return a < b; });
  for (LayoutItem& item : items) {
    int32_t column = 0;
    for (float split : splits) {
      // The column is the number of splits at or left of the centre: with splits at 300 and 600, a
      // centre of 450 gives column 1. A centre exactly on a split goes right, as in the grouping
      // above.
      if (split <= item.center_x) ++column;
    }
    item.column = column;
  }
}

std::string JoinItemTexts(const Segment& segment, float x) {
  std::string out;
  const LayoutItem* previous = nullptr;
  for (const LayoutItem* item : segment) {
    if (item->text.empty()) continue;
    if (previous == nullptr) {
      out = item->text;
    } else {
      const bool no_cjk = !ContainsCjk(previous->text) && !ContainsCjk(item->text);
      // Texts without CJK get a space between them whatever the gap. If either side has CJK, a
      // space is added when the gap is wide: over 14 units for a height of 20.
      if (no_cjk || item->left - previous->right > std::max(0.7f * x, 8.0f)) out += ' ';
      out += item->text;
    }
    previous = item;
  }
  return TrimLayoutText(out);
}

// Sets the block's box from the segment when first is true and otherwise widens the existing box.
// A pair calls it twice, with true for the key and false for the value, so that the box spans
// both.
void CoverItems(LayoutBlock& block, const Segment& segment, bool first) {
  for (const LayoutItem* item : segment) {
    if (first) {
      block.top = item->top;
      block.bottom = item->bottom;
      block.left = item->left;
      block.right = item->right;
      block.height = item->height;
      first = false;
      continue;
    }
    block.top = std::min(block.top, item->top);
    block.bottom = std::max(block.bottom, item->bottom);
    block.left = std::min(block.left, item->left);
    block.right = std::max(block.right, item->right);
    block.height = std::max(block.height, item->height);
  }
}

// Decides whether two neighbouring segments become one "- key: value" item; the tests run from the
// clearest case to the weakest.
bool IsKeyValuePair(const Segment& key_segment, const Segment& value_segment, size_t segments,
                    float h) {
  const std::string key = JoinItemTexts(key_segment, h);
  const std::string value = JoinItemTexts(value_segment, h);
  const size_t nk = CountUtf8Chars(key);
  const size_t nv = CountUtf8Chars(value);
  const bool key_label = LooksLikeLabel(key);
  const bool value_label = LooksLikeLabel(value);
  if (key_label && !value_label) return true;
  // On a line of exactly two segments the key need not look like a label. "Invoice" beside
  // "INV-2024-001" pairs here, with 7 characters against 12.
  if (segments == 2 && nk >= 1 && nk <= 14 && nv >= 1 && nk <= nv + 6 && !value_label) return true;
  // Covers short values that look like labels themselves: "状态" beside "有效" fails both tests above
  // but pairs because the key holds a known field word.
  return key_label && HasFieldKeyword(key) && nv >= 1 && nv <= 24;
}

void MakeLayoutBlock(const Segment& segment, int32_t column, std::vector<LayoutBlock>& blocks) {
  float height = 0.0f;
  for (const LayoutItem* item : segment) height = std::max(height, item->height);
  LayoutBlock block;
  block.text = JoinItemTexts(segment, height);
  if (block.text.empty()) return;
  CoverItems(block, segment, true);
  block.column = column;
  blocks.push_back(std::move(block));
}

void SplitLineIntoBlocks(std::vector<LayoutItem*> line, float h, float page_width,
                         bool merge_key_values, int32_t column, std::vector<LayoutBlock>& blocks) {
  if (line.empty()) return;
  // The gaps below are measured between neighbours, so the items must be in left-to-right order;
  // lines arrive ordered mainly by vertical centre.
  StableMergeSort(line, [](const LayoutItem* a, const LayoutItem* b) { return a->left < b->left; });
  const float base_gap = std::max({1.6f * h, 24.0f, 0.028f * page_width});
  std::vector<Segment> segments(1);
  segments.back().push_back(line.front());
  for (size_t i = 1; i < line.size(); ++i) {
    const LayoutItem* previous = line[i - 1];
    const LayoutItem* item = line[i];
    const float gap = item->left - previous->right;
    // Next to a label a smaller gap already cuts the line, which separates keys from values. With
    // h 20 and a page width of 1000 the limit is 32 beside a label and 90 between other texts.
    const float threshold =
        previous->label || item->label ? base_gap : std::max(4.5f * h, base_gap);
    if (gap > threshold) segments.emplace_back();
    segments.back().push_back(item);
  }
  // A single segment has nothing to pair with, so it also takes the plain path.
  if (!merge_key_values || segments.size() < 2) {
    for (const Segment& segment : segments) MakeLayoutBlock(segment, column, blocks);
    return;
  }
  for (size_t i = 0; i < segments.size();) {
    if (i + 1 < segments.size() &&
        IsKeyValuePair(segments[i], segments[i + 1], segments.size(), h)) {
      LayoutBlock block;
      block.text = TrimLayoutText("- " + JoinItemTexts(segments[i], h) + ": " +
                                  JoinItemTexts(segments[i + 1], h));
      CoverItems(block, segments[i], true);
      CoverItems(block, segments[i + 1], false);
      block.column = column;
      block.is_pair = true;
      blocks.push_back(std::move(block));
      // Both segments are used up by the pair. In the other branch the index moves by one, so the
      // next segment can still serve as a key.
      i += 2;
    } else {
      MakeLayoutBlock(segments[i], column, blocks);
      i += 1;
    }
  }
}

std::vector<LayoutBlock> BuildLayoutBlocks(std::vector<LayoutItem>& items, float h,
                                           float page_width, const KrOcrLayoutOptions& options) {
  if (options.single_column) {
    for (LayoutItem& item : items) item.column = 0;
  }
  std::vector<LayoutItem*> order;
  order.reserve(items.size());
  for (LayoutItem& item : items) order.push_back(&item);
  // Centres within 1 unit count as the same height and are ordered by left edge, which keeps small
  // vertical jitter from reversing words on a row.
  StableMergeSort(order, [](const LayoutItem* a, const LayoutItem* b) {
    if (a->column != b->column) return a->column < b->column;
    if (std::fabs(a->center_y - b->center_y) > 1.0f) return a->center_y < b->center_y;
    return a->left < b->left;
  });
  std::vector<LayoutBlock> blocks;
  if (!options.group_lines) {
    for (LayoutItem* item : order) {
      // Each item is a line of its own here, so no key and value can be merged even when
      // merge_key_values is set.
      SplitLineIntoBlocks({item}, h, page_width, options.merge_key_values, item->column, blocks);
    }
    return blocks;
  }
  const float tol = RowTolerance(h);
  std::vector<LayoutLine> lines;
  for (LayoutItem* item : order) {
    LayoutLine* target = nullptr;
    for (LayoutLine& line : lines) {
      // Joins the first line of the column whose running mean is near enough. The mean moves as
      // items join: with a tolerance of 9.6, centres 100 and 108 average 104, so 113 still fits
      // although it is 13 from the first item.
      if (line.column == item->column && std::fabs(line.Mean() - item->center_y) <= tol) {
        target = &line;
        break;
      }
    }
    if (target == nullptr) {
      lines.emplace_back();
      target = &lines.back();
      target->column = item->column;
    }
    target->items.push_back(item);
    target->sum_center_y += item->center_y;
  }
  // Lines were created in the order of their first items, and their means may have shifted since,
  // so they are sorted again before blocks are cut.
  StableMergeSort(lines, [](const LayoutLine& a, const LayoutLine& b) {
    if (a.column != b.column) return a.column < b.column;
    return a.Mean() < b.Mean();
  });
  for (LayoutLine& line : lines) {
    SplitLineIntoBlocks(std::move(line.items), h, page_width, options.merge_key_values, line.column,
                        blocks);
  }
  return blocks;
}

// Writes blocks in the given order, one per line. h is the typical text height and g the typical
// gap between blocks; both scale the paragraph test, while the median block height is the
// yardstick for headings.
std::string RenderLayoutBlocks(const std::vector<LayoutBlock>& blocks, float h, float g,
                               const KrOcrLayoutOptions& options) {
  std::vector<float> heights;
  for (const LayoutBlock& block : blocks) heights.push_back(block.height);
  const float median = MedianOf(heights);
  const float base = median > 1.0f ? median : h;
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const LayoutBlock& block = blocks[i];
    if (i > 0) {
      const LayoutBlock& previous = blocks[i - 1];
      if (block.column != previous.column) {
        // The previous block already ended its line, so this leaves two blank lines between
        // columns.
        out += "\n\n";
      } else if (options.paragraph_breaks &&
                 block.top - previous.bottom > std::max(1.2f * h, 1.8f * g)) {
        out += "\n";
      }
    }
    const size_t chars = CountUtf8Chars(block.text);
    // A heading is clearly taller than the median block: for a base of 20, at least 31 with up to
    // 24 characters, or 35 with up to 32. The minimum length is tested before front(), which needs
    // a text that is not empty.
    const bool heading =
        options.detect_headings && !block.is_pair && chars >= 4 && chars <= 32 &&
        !Contains(block.text, "\n") && !Contains(block.text, ":") &&
        ((block.height >= 1.55f * base && chars <= 24) || block.height >= 1.75f * base) &&
        block.text.front() != '#';
    if (heading) {
      out += "\n## " + block.text + "\n\n";
    } else {
      out += block.text + "\n";
    }
  }
  return TrimLayoutText(out);
}

std::string LayoutImageText(const std::vector<KrOcrRegion>& regions, int32_t index,
                            const KrOcrLayoutOptions& options) {
  std::vector<LayoutItem> items = BuildLayoutItems(regions, index);
  if (items.empty()) return {};
  std::vector<float> heights;
  float min_left = items.front().left;
  float max_right = items.front().right;
  for (const LayoutItem& item : items) {
    heights.push_back(item.height);
    min_left = std::min(min_left, item.left);
    max_right = std::max(max_right, item.right);
  }
  // The floor of 8 keeps the limits derived from h usable when the boxes are tiny or flattened.
  const float h = std::max(MedianOf(std::move(heights)), 8.0f);
  const float page_width = std::max(max_right - min_left, 1.0f);
  if (!options.single_column && options.detect_columns) DetectColumns(items, h);
  const std::vector<LayoutBlock> blocks = BuildLayoutBlocks(items, h, page_width, options);
  if (blocks.empty()) return {};
  std::vector<float> gaps;
  for (size_t i = 1; i < blocks.size(); ++i) {
    // Gaps across a column change are skipped, since the next column starts again at the top and
    // the distance says nothing about line spacing.
    if (blocks[i].column != blocks[i - 1].column) continue;
    const float gap = blocks[i].top - blocks[i - 1].bottom;
    if (gap > 0.0f) gaps.push_back(gap);
  }
  // With no positive gap, h stands in for it, so a paragraph break then needs a gap over 1.8 times
  // h.
  const float g = gaps.empty() ? h : MedianOf(std::move(gaps));
  return RenderLayoutBlocks(blocks, h, g, options);
}

std::string AppendMissingRegionTexts(std::string text, const std::vector<KrOcrRegion>& regions,
                                     int32_t index) {
  std::vector<std::string> missing;
  for (const KrOcrRegion& region : regions) {
    if (region.image_index != index) continue;
    std::string trimmed = TrimLayoutText(region.text);
    // A region counts as present when its trimmed text occurs anywhere in the layout text, even
    // inside a longer word. The text is not extended during this loop, so two lost regions with
    // equal texts are both appended.
    if (!trimmed.empty() && text.find(trimmed) == std::string::npos) {
      missing.push_back(std::move(trimmed));
    }
  }
  if (missing.empty()) return text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += '\n';
  for (const std::string& piece : missing) text += piece + "\n";
  return TrimLayoutText(text);
}

}  // namespace

std::string KrOcrRebuildLayout(const std::vector<KrOcrRegion>& regions,
                               const KrOcrLayoutOptions& options) {
  if (regions.empty()) return {};
  std::vector<int32_t> indexes;
  for (const KrOcrRegion& region : regions) indexes.push_back(region.image_index);
  StableMergeSort(indexes, [](int32_t a, int32_t b) { return a < b; });
  // std::unique removes neighbouring duplicates, so it depends on the sort before it.
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::string out;
  for (int32_t index : indexes) {
    const std::string text =
        AppendMissingRegionTexts(LayoutImageText(regions, index, options), regions, index);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    // The heading depends on the number of distinct indexes, not on how many images yield text:
    // with two images and one of them blank, the other still gets its heading.
    if (indexes.size() > 1) out += "## ocr_image_" + std::to_string(index) + "\n\n";
    out += text;
  }
  out = TrimLayoutText(out);
  return out.empty() ? KrOcrJoinText(regions) : out;
}

}  // namespace vexa::modules::knowledge
