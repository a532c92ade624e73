/*
 * Turns PDF font dictionaries into objects that decode shown bytes to UTF-8 text and give glyph
 * widths. SelectContent comes first for a content stream: it finds the resources that apply, and
 * on its first call builds the tables from content streams to pages and from resource names to
 * fonts. Find then looks a name up in those resources, falls back to the document-wide table, and
 * builds the font through FontFrom and BuildFont. Results are cached by name for the selected
 * content and by object number across contents, and the catalog keeps ownership of the fonts it
 * returns.
 */
#include "src/pdf_fonts.h"

#include <algorithm>
#include <cstring>

#include "src/pdf_glyph_tables.h"
#include "src/pdf_objects.h"
#include "src/reader_text.h"

namespace vexa::modules::knowledge {

namespace {

constexpr int kMaxParentHops = 32;
constexpr size_t kMaxPages = size_t{1} << 16;

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of "uniXXXX" (exactly four hex digits per code) or
// "uXXXX".."uXXXXXX"; 0 when the name is not of that form.
std::string HexNameToUtf8(std::string_view name) {
  // Another form gives an empty string. Several codes may follow "uni", so "uni00410042" gives
  // "AB"; lower-case hex digits and surrogate values are refused.
  std::string out;
  if (name.size() >= 7 && name.substr(0, 3) == "uni" && (name.size() - 3) % 4 == 0) {
    for (size_t i = 3; i < name.size(); i += 4) {
      uint32_t value = 0;
      for (size_t k = i; k < i + 4; ++k) {
        const int d = HexNibble(name[k]);
        if (d < 0 || (name[k] >= 'a' && name[k] <= 'f')) return "";
        value = value * 16 + static_cast<uint32_t>(d);
      }
      if (value >= 0xD800 && value <= 0xDFFF) return "";
      AppendUtf8CodePoint(out, value);
    }
    return out;
  }
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    uint32_t value = 0;
    for (size_t k = 1; k < name.size(); ++k) {
      const int d = HexNibble(name[k]);
      if (d < 0 || (name[k] >= 'a' && name[k] <= 'f')) return "";
      value = value * 16 + static_cast<uint32_t>(d);
    }
    if (value >= 0xD800 && value <= 0xDFFF) return "";
    AppendUtf8CodePoint(out, value);
  }
  return out;
}

std::string LookUpGlyphList(std::string_view name) {
  const GlyphNameEntry* begin = kGlyphList;
  const GlyphNameEntry* end = kGlyphList + kGlyphListSize;
  // The binary search needs kGlyphList sorted by name in byte order; a misplaced entry could be
  // missed.
  const GlyphNameEntry* found = std::lower_bound(
      begin, end, name, [](const GlyphNameEntry& e, std::string_view n) { return e.name < n; });
  if (found != end && found->name == name) return found->utf8;
  return "";
}

const char* const* NamedEncoding(std::string_view name) {
  if (name == "WinAnsiEncoding") return kWinAnsiEncoding;
  if (name == "MacRomanEncoding") return kMacRomanEncoding;
  if (name == "StandardEncoding") return kStandardEncoding;
  return nullptr;
}

double NumberOr(const PdfValue* value, double fallback) {
  return value != nullptr && value->kind == PdfValue::Kind::kNumber ? value->number : fallback;
}

}  // namespace

std::string ExpandLigatures(std::string text) {
  // The ligatures U+FB00 to U+FB06 are the bytes EF AC 80 to EF AC 86, so the last byte minus 0x80
  // picks the letters: EF AC 83 becomes "ffi". Text without the first two bytes is returned as it
  // is.
  if (text.find("\xEF\xAC") == std::string::npos) return text;
  static constexpr std::array<const char*, 7> kLetters = {"ff",  "fi", "fl", "ffi",
                                                          "ffl", "st", "st"};
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (text.compare(i, 2, "\xEF\xAC") == 0 && third >= 0x80 && third <= 0x86) {
      out += kLetters[static_cast<size_t>(third - 0x80)];
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string GlyphNameToUtf8(std::string_view name) {
  const size_t dot = name.find('.');
  // A suffix does not change the text, so "f_i.alt" is read as "f_i" and then as f and i. A dot at
  // the start is kept, so ".notdef" is looked up whole.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name.find('_') != std::string_view::npos) {
    std::string out;
    size_t from = 0;
    // The last part ends at the name's end, which puts from one past the size and stops the loop.
    while (from <= name.size()) {
      const size_t cut = std::min(name.find('_', from), name.size());
      out += GlyphNameToUtf8(name.substr(from, cut - from));
      from = cut + 1;
    }
    return out;
  }
  std::string text = LookUpGlyphList(name);
  if (text.empty()) text = HexNameToUtf8(name);
  return ExpandLigatures(std::move(text));
}

// Collects entries such as "dup 65 /A put", which sets names[65] to "A". names is changed only
// when true is returned, so after false the caller can fall back to another encoding. Text from
// eexec on is encrypted and left out of the search.
bool ReadType1BuiltinEncoding(std::string_view program, std::array<std::string, 256>& names) {
  const size_t eexec = program.find("eexec");
  const std::string_view clear = program.substr(0, eexec);
  const size_t at = clear.find("/Encoding");
  if (at == std::string_view::npos) return false;
  size_t i = at + 9;
  while (i < clear.size() && IsPdfWhitespace(clear[i])) ++i;
  if (clear.compare(i, 16, "StandardEncoding") == 0) return false;
  bool any = false;
  while (true) {
    const size_t dup = clear.find("dup", i);
    if (dup == std::string_view::npos) break;
    const size_t stop = clear.find("readonly", i);
    if (stop != std::string_view::npos && stop < dup) break;
    size_t k = dup + 3;
    while (k < clear.size() && IsPdfWhitespace(clear[k])) ++k;
    uint32_t code = 0;
    size_t digits = 0;
    for (; k < clear.size() && clear[k] >= '0' && clear[k] <= '9' && digits < 4; ++k, ++digits) {
      code = code * 10 + static_cast<uint32_t>(clear[k] - '0');
    }
    while (k < clear.size() && IsPdfWhitespace(clear[k])) ++k;
    // Set before the checks below, so that a malformed entry moves the search forward too.
    i = k;
    if (digits == 0 || code > 255 || k >= clear.size() || clear[k] != '/') continue;
    const size_t begin = ++k;
    while (k < clear.size() && !IsPdfWhitespace(clear[k]) && clear[k] != '/') ++k;
    names[code] = std::string(clear.substr(begin, k - begin));
    any = true;
    i = k;
  }
  return any;
}

// Two-byte codes are used directly as keys of cid_widths. For simple fonts widths[0] belongs to
// first_char, and a width of zero counts as missing and gives default_width.
double PdfFont::Width(uint32_t code) const {
  if (two_byte) {
    auto found = cid_widths.find(code);
    return found != cid_widths.end() ? found->second : default_width;
  }
  if (code >= first_char && code - first_char < widths.size()) {
    const double w = widths[code - first_char];
    if (w > 0) return w;
  }
  return default_width;
}

// Two-byte fonts read pairs with the high byte first, so the bytes 01 02 are code 0x0102; an odd
// last byte is dropped.
std::vector<uint32_t> PdfFont::Codes(std::string_view bytes) const {
  std::vector<uint32_t> codes_out;
  if (two_byte) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      codes_out.push_back((uint32_t{static_cast<unsigned char>(bytes[i])} << 8) |
                          static_cast<unsigned char>(bytes[i + 1]));
    }
  } else {
    for (char c : bytes) codes_out.push_back(static_cast<unsigned char>(c));
  }
  return codes_out;
}

// A code takes the first source that knows it: the font's own ToUnicode map, the glyph names of
// its encoding, then printable ASCII as itself. The last two serve one-byte fonts only. Tab and
// line breaks become a space, and other unknown codes add nothing. A font that is not readable
// leaves the work to the fallback map.
std::string PdfFont::Decode(std::string_view bytes, const ToUnicodeMap& fallback) const {
  if (!Readable()) return ExpandLigatures(DecodePdfString(bytes, fallback));
  std::string out;
  for (uint32_t code : Codes(bytes)) {
    auto found = map.find(code);
    if (found != map.end()) {
      out += found->second;
    } else if (!two_byte && has_encoding && !codes[code].empty()) {
      out += codes[code];
    } else if (!two_byte && code >= 0x20 && code <= 0x7E) {
      out.push_back(static_cast<char>(code));
    } else if (code == '\t' || code == '\n' || code == '\r') {
      out.push_back(' ');
    }
  }
  return ExpandLigatures(std::move(out));
}

PdfFontCatalog::PdfFontCatalog(PdfObjectIndex& index, ToUnicodeBudget& budget)
    : index_(index), budget_(budget) {}

PdfFontCatalog::~PdfFontCatalog() = default;

void PdfFontCatalog::BuildPageMap() {
  pages_built_ = true;
  std::vector<uint32_t> candidates = index_.ObjectsContaining("/Page");
  for (uint32_t number : candidates) {
    // The limit counts content streams and is tested between pages, so the last page may go over
    // it.
    if (content_to_page_.size() >= kMaxPages) break;
    const PdfValue page = index_.Value(number);
    const PdfValue* type = page.Get("Type");
    if (type == nullptr || !type->IsName("Page")) continue;
    const PdfValue* contents = page.Get("Contents");
    if (contents == nullptr) continue;
    // The reference may lead to a stream or to an array of streams; for an array its members are
    // mapped, not the array object.
    if (contents->kind == PdfValue::Kind::kRef) {
      const PdfValue resolved = index_.Value(contents->ref);
      if (resolved.kind == PdfValue::Kind::kArray) {
        for (const PdfValue& item : resolved.items) {
          if (item.kind == PdfValue::Kind::kRef) content_to_page_.emplace(item.ref, number);
        }
      } else {
        content_to_page_.emplace(contents->ref, number);
      }
    } else if (contents->kind == PdfValue::Kind::kArray) {
      for (const PdfValue& item : contents->items) {
        if (item.kind == PdfValue::Kind::kRef) content_to_page_.emplace(item.ref, number);
      }
    }
  }
  // Every font any resource dictionary names, for streams not tied to one.
  for (uint32_t number : index_.ObjectsContaining("/Font")) {
    const PdfValue value = index_.Value(number);
    std::vector<const PdfValue*> font_dicts;
    // Declared outside the if because font_dicts keeps a pointer into it until the loop below is
    // done.
    PdfValue resolved;
    if (const PdfValue* resources = value.Get("Resources")) {
      resolved = index_.Resolve(*resources);
      if (const PdfValue* fonts = resolved.Get("Font")) font_dicts.push_back(fonts);
    }
    // A resource dictionary stored as its own object has /Font at the top level, without
    // /Resources around it.
    if (const PdfValue* fonts = value.Get("Font")) font_dicts.push_back(fonts);
    for (const PdfValue* fonts : font_dicts) {
      const PdfValue table = index_.Resolve(*fonts);
      for (const auto& [name, font] : table.entries) global_fonts_.emplace(name, font);
    }
  }
}

// Fonts that share one map yield its number more than once.
std::vector<uint32_t> PdfFontCatalog::ToUnicodeObjects() {
  std::vector<uint32_t> numbers;
  for (uint32_t number : index_.ObjectsContaining("/ToUnicode")) {
    const PdfValue font = index_.Value(number);
    const PdfValue* map = font.Get("ToUnicode");
    if (map != nullptr && map->kind == PdfValue::Kind::kRef) numbers.push_back(map->ref);
  }
  return numbers;
}

// Must run before Find. With known false resources_ stays empty, so Find relies on global_fonts_
// alone. The name cache is cleared because the same name may mean a different font in other
// resources.
void PdfFontCatalog::SelectContent(bool known, uint32_t object) {
  if (!pages_built_) BuildPageMap();
  selected_.clear();
  resources_.reset();
  if (!known) return;
  // A form's resources sit in its own dictionary; a page's in the page or
  // one of its ancestors.
  PdfValue holder = index_.Value(object);
  const PdfValue* resources = holder.Get("Resources");
  if (resources == nullptr) {
    auto page = content_to_page_.find(object);
    if (page == content_to_page_.end()) return;
    holder = index_.Value(page->second);
    // Pages inherit /Resources, so the nearest ancestor that has them wins. The hop limit ends the
    // walk even if the parents form a loop.
    for (int hop = 0; hop < kMaxParentHops; ++hop) {
      resources = holder.Get("Resources");
      if (resources != nullptr) break;
      const PdfValue* parent = holder.Get("Parent");
      if (parent == nullptr || parent->kind != PdfValue::Kind::kRef) return;
      PdfValue next = index_.Value(parent->ref);
      holder = std::move(next);
    }
    if (resources == nullptr) return;
  }
  resources_ = std::make_unique<PdfValue>(index_.Resolve(*resources));
}

bool PdfFontCatalog::FontDictOf(const PdfValue& resources, std::string_view name, PdfValue& font) {
  const PdfValue* fonts = resources.Get("Font");
  if (fonts == nullptr) return false;
  const PdfValue table = index_.Resolve(*fonts);
  const PdfValue* entry = table.Get(name);
  if (entry == nullptr) return false;
  // Copied because table ends with this call. A reference stays unresolved, since FontFrom needs
  // its object number as the cache key.
  font = *entry;
  return true;
}

const PdfFont* PdfFontCatalog::Find(std::string_view resource_name) {
  const std::string key(resource_name);
  auto cached = selected_.find(key);
  if (cached != selected_.end()) return cached->second;
  PdfValue font;
  bool found = resources_ != nullptr && FontDictOf(*resources_, resource_name, font);
  if (!found) {
    auto global = global_fonts_.find(key);
    if (global != global_fonts_.end()) {
      font = global->second;
      found = true;
    }
  }
  const PdfFont* result = found ? FontFrom(font) : nullptr;
  // A failed lookup is cached as null too, so a missing name is searched once per selected
  // content.
  selected_.emplace(key, result);
  return result;
}

const PdfFont* PdfFontCatalog::FontFrom(const PdfValue& reference_or_dict) {
  if (reference_or_dict.kind == PdfValue::Kind::kRef) {
    const uint32_t number = reference_or_dict.ref;
    // A font object shared by many pages is built once, and so draws on the ToUnicode budget once.
    auto cached = by_object_.find(number);
    if (cached != by_object_.end()) return cached->second.get();
    std::unique_ptr<PdfFont> font = BuildFont(index_.Value(number));
    const PdfFont* result = font.get();
    by_object_.emplace(number, std::move(font));
    return result;
  }
  if (reference_or_dict.kind != PdfValue::Kind::kDict) return nullptr;
  // An inline dictionary has no object number to cache by, so it is built again for each selected
  // content that uses it.
  inline_fonts_.push_back(BuildFont(reference_or_dict));
  return inline_fonts_.back().get();
}

// Never returns null: a value that is not a dictionary gives a font with default fields.
std::unique_ptr<PdfFont> PdfFontCatalog::BuildFont(const PdfValue& dict) {
  auto font = std::make_unique<PdfFont>();
  if (dict.kind != PdfValue::Kind::kDict) return font;
  const PdfValue* subtype = dict.Get("Subtype");
  font->two_byte = subtype != nullptr && subtype->IsName("Type0");

  if (const PdfValue* to_unicode = dict.Get("ToUnicode")) {
    if (to_unicode->kind == PdfValue::Kind::kRef) {
      std::string data;
      if (index_.StreamData(to_unicode->ref, data)) ParseToUnicodeCMap(data, font->map, budget_);
    }
  }

  PdfValue descriptor;
  if (font->two_byte) {
    const PdfValue* descendants = dict.Get("DescendantFonts");
    if (descendants != nullptr) {
      const PdfValue list = index_.Resolve(*descendants);
      if (!list.items.empty()) {
        const PdfValue descendant = index_.Resolve(list.items.front());
        font->default_width = NumberOr(descendant.Get("DW"), 1000);
        if (const PdfValue* w = descendant.Get("W")) {
          const PdfValue widths = index_.Resolve(*w);
          const std::vector<PdfValue>& items = widths.items;
          // /W mixes two forms: [10 [500 600] 20 22 700] gives code 10 width 500 and code 11 width
          // 600 from the inner array, then 700 for codes 20 to 22 from the first, last and width
          // triple. A cut-off entry ends the loop.
          for (size_t i = 0; i + 1 < items.size();) {
            const auto first = static_cast<uint32_t>(std::max(0.0, items[i].number));
            if (items[i + 1].kind == PdfValue::Kind::kArray) {
              uint32_t code = first;
              for (const PdfValue& width : items[i + 1].items) {
                if (font->cid_widths.size() >= (size_t{1} << 16)) break;
                font->cid_widths[code++] = width.number;
              }
              i += 2;
            } else if (i + 2 < items.size()) {
              const auto last = static_cast<uint32_t>(std::max(0.0, items[i + 1].number));
              // The second bound holds one range to 65536 codes, and ends the loop even when last
              // is the largest uint32_t, where code <= last is true for every code.
              for (uint32_t code = first; code <= last && code - first < 65536; ++code) {
                font->cid_widths[code] = items[i + 2].number;
              }
              i += 3;
            } else {
              break;
            }
          }
        }
      }
    }
    return font;
  }

  // Simple fonts: widths from /FirstChar on.
  font->first_char =
      static_cast<uint32_t>(std::clamp(NumberOr(dict.Get("FirstChar"), 0), 0.0, 255.0));
  if (const PdfValue* widths = dict.Get("Widths")) {
    const PdfValue list = index_.Resolve(*widths);
    for (const PdfValue& width : list.items) {
      if (font->widths.size() >= 256) break;
      // An item that is not a number still takes its slot as 0, so later widths stay at their
      // codes; Width then uses the default.
      font->widths.push_back(width.kind == PdfValue::Kind::kNumber ? width.number : 0);
    }
  }
  if (const PdfValue* d = dict.Get("FontDescriptor")) descriptor = index_.Resolve(*d);
  const double missing = NumberOr(descriptor.Get("MissingWidth"), 0);
  if (missing > 0) font->default_width = missing;

  // Simple encodings: a named base, the font program's own, or Standard;
  // then the /Differences.
  std::array<std::string, 256> names;
  bool have_names = false;
  auto use_table = [&](const char* const* table) {
    for (size_t code = 0; code < 256; ++code) {
      if (table[code] != nullptr) names[code] = table[code];
    }
    have_names = true;
  };
  PdfValue encoding;
  if (const PdfValue* e = dict.Get("Encoding")) encoding = index_.Resolve(*e);
  const PdfValue* base =
      encoding.kind == PdfValue::Kind::kName ? &encoding : encoding.Get("BaseEncoding");
  if (base != nullptr && base->kind == PdfValue::Kind::kName && NamedEncoding(base->text)) {
    use_table(NamedEncoding(base->text));
  } else {
    const bool type1 =
        subtype != nullptr && (subtype->IsName("Type1") || subtype->IsName("MMType1"));
    const PdfValue* program = descriptor.Get("FontFile");
    std::string data;
    // Next in line is the embedded program's own table. If that fails names is still empty, so the
    // branch below starts afresh.
    if (program != nullptr && program->kind == PdfValue::Kind::kRef &&
        index_.StreamData(program->ref, data) && ReadType1BuiltinEncoding(data, names)) {
      have_names = true;
    } else if (type1 && font->map.empty()) {
      // Standard names are assumed only for Type 1 fonts without ToUnicode entries. Symbol and
      // dingbat fonts have codes of their own, for which this table would give wrong letters.
      const PdfValue* base_font = dict.Get("BaseFont");
      const bool symbolic =
          base_font != nullptr && (base_font->text.find("Symbol") != std::string::npos ||
                                   base_font->text.find("Dingbats") != std::string::npos);
      if (!symbolic) use_table(kStandardEncoding);
    }
  }
  // A number sets the code and the names after it take consecutive ones: [65 /A /B 97 /alpha] sets
  // 65, 66 and 97. This must follow the base table, whose names it overrides.
  if (const PdfValue* differences = encoding.Get("Differences")) {
    const PdfValue list = index_.Resolve(*differences);
    uint32_t code = 0;
    for (const PdfValue& item : list.items) {
      if (item.kind == PdfValue::Kind::kNumber) {
        // Clamping to 256 and not 255 puts numbers that are too large outside the table, so the
        // names after them are skipped and cannot overwrite code 255.
        code = static_cast<uint32_t>(std::clamp(item.number, 0.0, 256.0));
      } else if (item.kind == PdfValue::Kind::kName && code < 256) {
        names[code++] = item.text;
        have_names = true;
      }
    }
  }
  if (have_names) {
    for (size_t code = 0; code < 256; ++code) {
      // A name without known text leaves an empty string, which Decode passes over for its ASCII
      // fallback.
      if (!names[code].empty()) font->codes[code] = GlyphNameToUtf8(names[code]);
    }
    font->has_encoding = true;
  }
  return font;
}

}  // namespace vexa::modules::knowledge
