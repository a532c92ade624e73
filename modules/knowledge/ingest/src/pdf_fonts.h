// Fonts of a PDF page as the text reader needs them: which Unicode text a
// font's codes stand for (its own ToUnicode map, else its simple encoding
// with /Differences and the glyph list, else the document's single map) and
// how far each code moves the text (its widths).
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_FONTS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_FONTS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/pdf_content.h"
#include "src/pdf_objects.h"

namespace vexa::modules::knowledge {

// UTF-8 text of a glyph name: the Adobe Glyph List, then the uniXXXX and
// uXXXX[XX] forms; a suffix after "." is ignored and "_" joins ligature
// parts. Ligatures come out as their letters. Empty when unknown.
std::string GlyphNameToUtf8(std::string_view name);

// Replaces the Latin ligature characters U+FB00-U+FB06 by their letters.
std::string ExpandLigatures(std::string text);

// The code-to-name entries of a Type 1 font program's built-in encoding
// ("dup 65 /A put" lines of its clear-text part); false when it names
// StandardEncoding or holds none.
bool ReadType1BuiltinEncoding(std::string_view program, std::array<std::string, 256>& names);

struct PdfFont {
  bool two_byte = false;      // a composite (Type0) font: two-byte codes
  ToUnicodeMap map;           // the font's own ToUnicode map
  bool has_encoding = false;  // codes below came from a simple encoding
  std::array<std::string, 256> codes;
  uint32_t first_char = 0;
  std::vector<double> widths;  // simple fonts, from first_char on
  std::unordered_map<uint32_t, double> cid_widths;
  double default_width = 500;  // thousandths of the text size

  bool Readable() const { return !map.empty() || has_encoding; }
  double Width(uint32_t code) const;
  // The shown text of a string's bytes; unreadable fonts go through the
  // document's single map.
  std::string Decode(std::string_view bytes, const ToUnicodeMap& fallback) const;
  // The codes of a string in this font, in order.
  std::vector<uint32_t> Codes(std::string_view bytes) const;
};

// The font a content stream's Tf names.
class PdfFontLookup {
 public:
  virtual ~PdfFontLookup() = default;
  virtual const PdfFont* Find(std::string_view resource_name) = 0;
};

// Fonts tied to their dictionaries through the resources of the page (or
// form) that holds a content stream; a name no resource of that stream
// holds is looked up among all fonts of the file.
class PdfFontCatalog : public PdfFontLookup {
 public:
  PdfFontCatalog(PdfObjectIndex& index, ToUnicodeBudget& budget);
  ~PdfFontCatalog() override;

  // The content stream about to be read: its object number, when known.
  void SelectContent(bool known, uint32_t object);
  const PdfFont* Find(std::string_view resource_name) override;
  // The object numbers of all ToUnicode maps that fonts name.
  std::vector<uint32_t> ToUnicodeObjects();

 private:
  void BuildPageMap();
  bool FontDictOf(const PdfValue& resources, std::string_view name, PdfValue& font);
  const PdfFont* FontFrom(const PdfValue& reference_or_dict);
  std::unique_ptr<PdfFont> BuildFont(const PdfValue& dict);

  PdfObjectIndex& index_;
  ToUnicodeBudget& budget_;
  bool pages_built_ = false;
  std::unordered_map<uint32_t, uint32_t> content_to_page_;
  std::unordered_map<std::string, PdfValue> global_fonts_;  // resource name to font
  std::unordered_map<uint32_t, std::unique_ptr<PdfFont>> by_object_;
  std::vector<std::unique_ptr<PdfFont>> inline_fonts_;
  std::unique_ptr<PdfValue> resources_;  // of the selected content stream
  std::unordered_map<std::string, const PdfFont*> selected_;
};

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PDF_FONTS_H_
