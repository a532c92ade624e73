#include "src/office_readers.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string_view>

#include "src/document_readers.h"
#include "src/reader_limits.h"
#include "src/reader_text.h"

namespace vexa::modules::knowledge {

namespace {

constexpr size_t kZipReadPiece = 8192;
constexpr int kMaxSheets = 32;
constexpr int kMaxRows = 5000;
constexpr int kMaxColumns = 64;
constexpr int kMaxMarkdownColumn = 16;
// Column letters and row digits stop growing here: far beyond the grid's
// limits, so an overlong reference is simply out of range.
constexpr int64_t kSaturated = int64_t{1} << 40;

constexpr const char* kDocxType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsxType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kMoreSheetsNote = "\n\xE2\x80\xA6(more sheets truncated)\n";
constexpr const char* kTruncatedNote = "\n\xE2\x80\xA6(truncated)\n";

// The archive bytes as the zip library's file: the opaque state of the
// callbacks below. Positions are 32-bit, so archives stay under 2 GiB.
struct ZipSource {
  const char* data = nullptr;
  int32_t size = 0;
  int32_t position = 0;
  int32_t error = 0;
};

voidpf ZCALLBACK SourceOpen(voidpf opaque, const char*, int) { return opaque; }

uLong ZCALLBACK SourceRead(voidpf, voidpf stream, void* buffer, uLong n) {
  auto* source = static_cast<ZipSource*>(stream);
  if (source == nullptr || source->data == nullptr || source->position < 0 ||
      source->position > source->size) {
    return 0;
  }
  const uLong left = static_cast<uLong>(source->size - source->position);
  const uLong count = std::min(n, left);
  if (count > 0) std::memcpy(buffer, source->data + source->position, count);
  source->position += static_cast<int32_t>(count);
  return count;
}

uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }

long ZCALLBACK SourceTell(voidpf, voidpf stream) {
  const auto* source = static_cast<const ZipSource*>(stream);
  return source == nullptr ? -1 : static_cast<long>(source->position);
}

long ZCALLBACK SourceSeek(voidpf, voidpf stream, uLong offset, int origin) {
  auto* source = static_cast<ZipSource*>(stream);
  if (source == nullptr) return -1;
  if (offset > static_cast<uLong>(INT32_MAX)) return -1;
  int64_t target = static_cast<int64_t>(offset);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      target += source->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      target += source->size;
      break;
    default:
      return -1;
  }
  if (target < 0 || target > source->size) return -1;
  source->position = static_cast<int32_t>(target);
  return 0;
}

int ZCALLBACK SourceClose(voidpf, voidpf) { return 0; }

int ZCALLBACK SourceError(voidpf, voidpf stream) {
  const auto* source = static_cast<const ZipSource*>(stream);
  return source == nullptr ? -1 : source->error;
}

KnowledgeError ZipError(std::string message) {
  return KnowledgeError::Make(KnowledgeErrorCode::kInvalidArgument, std::move(message));
}

// An archive opened on the bytes, closed when it goes out of scope.
class ZipArchive {
 public:
  explicit ZipArchive(const std::string& bytes) {
    if (bytes.size() >= static_cast<size_t>(INT32_MAX)) return;
    source_.data = bytes.data();
    source_.size = static_cast<int32_t>(bytes.size());
    zlib_filefunc_def callbacks{};
    callbacks.zopen_file = SourceOpen;
    callbacks.zread_file = SourceRead;
    callbacks.zwrite_file = SourceWrite;
    callbacks.ztell_file = SourceTell;
    callbacks.zseek_file = SourceSeek;
    callbacks.zclose_file = SourceClose;
    callbacks.zerror_file = SourceError;
    callbacks.opaque = &source_;
    file_ = unzOpen2("", &callbacks);
  }
  ~ZipArchive() {
    if (file_ != nullptr) unzClose(file_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool ok() const { return file_ != nullptr; }
  bool Locate(const std::string& entry) { return unzLocateFile(file_, entry.c_str(), 0) == UNZ_OK; }
  unzFile file() const { return file_; }

 private:
  ZipSource source_;
  unzFile file_ = nullptr;
};

bool IsTooLarge(const KnowledgeError& error) {
  return error.message.rfind("zip: entry too large: ", 0) == 0;
}

// The entry, or the empty string on any error but an oversized entry, which
// is passed on so that a bomb fails the parse instead of vanishing.
KnowledgeStatusOr<std::string> EntryOrNothing(const std::string& bytes, const std::string& entry) {
  KnowledgeStatusOr<std::string> read = ReadZipEntry(bytes, entry);
  if (!read.ok() && !IsTooLarge(read.error)) return KnowledgeStatusOr<std::string>::Ok("");
  return read;
}

// --- XML helpers -----------------------------------------------------------

constexpr unsigned kXmlOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

bool LoadXml(pugi::xml_document& doc, const std::string& text) {
  return static_cast<bool>(
      doc.load_buffer(text.data(), text.size(), kXmlOptions, pugi::encoding_auto));
}

std::string_view LocalName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view LocalName(const pugi::xml_attribute& attribute) {
  const std::string_view name = attribute.name();
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The attribute whose local name is the given one ("" when absent).
std::string_view Attribute(const pugi::xml_node& node, std::string_view local) {
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    if (LocalName(attribute) == local) return attribute.value();
  }
  return "";
}

// Depth-first walk below and including root without recursion, so that a
// part nested a million deep cannot overflow the stack. enter returns
// whether to descend; leave runs after a node's children.
template <typename Enter, typename Leave>
void Walk(const pugi::xml_node& root, Enter enter, Leave leave) {
  pugi::xml_node node = root;
  while (true) {
    if (enter(node)) {
      const pugi::xml_node child = node.first_child();
      if (child) {
        node = child;
        continue;
      }
    }
    while (true) {
      leave(node);
      if (node == root) return;
      const pugi::xml_node next = node.next_sibling();
      if (next) {
        node = next;
        break;
      }
      node = node.parent();
    }
  }
}

// Every element below root, depth-first; visit returns whether to descend.
template <typename Visit>
void ForEachElement(const pugi::xml_node& root, Visit visit) {
  Walk(
      root,
      [&](const pugi::xml_node& node) {
        if (node.type() == pugi::node_element) return visit(node);
        return node.type() == pugi::node_document;
      },
      [](const pugi::xml_node&) {});
}

// The concatenated t texts below node, at any depth.
std::string TextsBelow(const pugi::xml_node& node) {
  std::string out;
  ForEachElement(node, [&](const pugi::xml_node& element) {
    if (LocalName(element) == "t") {
      out += element.child_value();
      return false;
    }
    return true;
  });
  return out;
}

// --- XLSX ------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string path;
};

std::string NormaliseTarget(std::string target) {
  auto begins = [&target](std::string_view prefix) { return target.rfind(prefix, 0) == 0; };
  if (begins("xl/")) {
    // unchanged
  } else if (begins("/xl/")) {
    target.erase(0, 1);
  } else if (target.find("worksheets/") != std::string::npos ||
             target.find("chartsheets/") != std::string::npos) {
    if (begins("/")) target.erase(0, 1);
    if (!begins("xl/")) target = "xl/" + target;
  } else {
    target = "xl/" + target;
  }
  // Erasing "./" can form a new one (".../"), hence the repeated search.
  for (size_t at = target.find("./"); at != std::string::npos; at = target.find("./")) {
    target.erase(at, 2);
  }
  return target;
}

std::map<std::string, std::string> ReadRelationships(const std::string& xml) {
  std::map<std::string, std::string> rels;
  pugi::xml_document doc;
  if (xml.empty() || !LoadXml(doc, xml)) return rels;
  ForEachElement(doc, [&](const pugi::xml_node& element) {
    if (LocalName(element) == "Relationship") {
      const std::string id(element.attribute("Id").value());
      const std::string target(element.attribute("Target").value());
      if (!id.empty() && !target.empty()) rels[id] = NormaliseTarget(target);
    }
    return true;
  });
  return rels;
}

std::vector<SheetEntry> ReadSheetList(const std::string& workbook,
                                      const std::map<std::string, std::string>& rels) {
  std::vector<SheetEntry> sheets;
  pugi::xml_document doc;
  if (workbook.empty() || !LoadXml(doc, workbook)) return sheets;
  ForEachElement(doc, [&](const pugi::xml_node& element) {
    if (LocalName(element) == "sheet") {
      std::string name(element.attribute("name").value());
      if (name.empty()) name = "Sheet";
      const std::string id(Attribute(element, "id"));
      const auto found = rels.find(id);
      std::string path = found != rels.end()
                             ? found->second
                             : "xl/worksheets/sheet" + std::to_string(sheets.size() + 1) + ".xml";
      sheets.push_back(SheetEntry{std::move(name), std::move(path)});
    }
    return true;
  });
  return sheets;
}

std::vector<std::string> ReadSharedStrings(const std::string& xml) {
  std::vector<std::string> strings;
  pugi::xml_document doc;
  if (xml.empty() || !LoadXml(doc, xml)) return strings;
  pugi::xml_node sst;
  ForEachElement(doc, [&](const pugi::xml_node& element) {
    if (sst) return false;
    if (LocalName(element) == "sst") {
      sst = element;
      return false;
    }
    return true;
  });
  if (!sst) return strings;
  for (pugi::xml_node child = sst.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child) == "si") {
      strings.push_back(TextsBelow(child));
    }
  }
  return strings;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A leading integer ("+12", "-3", "7x"), 0 without digits; saturates.
int64_t IntegerPrefix(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < kSaturated) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

struct CellRef {
  int64_t column = -1;
  int64_t row = -1;
};

// Whether a name, less any prefix, is the given local name. The sheet walk
// asks this of every element, so it avoids building a view of the name.
bool HasLocalName(const char* name, std::string_view local) {
  const auto is_local = [local](const char* tail) {
    for (const char c : local) {
      if (*tail++ != c) return false;
    }
    return *tail == '\0';
  };
  // Unprefixed names are the usual case: a match needs no search for a colon.
  if (is_local(name)) return true;
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr && is_local(colon + 1);
}

bool IsNameOneChar(const char* name, char c) { return name[0] == c && name[1] == '\0'; }

// The reference of a cell from its r attribute, or its row's r when the
// attribute holds no row.
CellRef ReadCellRef(const pugi::xml_node& cell, std::string_view r) {
  CellRef ref;
  size_t i = 0;
  int64_t letters = 0;
  for (; i < r.size() && IsLetter(r[i]); ++i) {
    const char upper = (r[i] >= 'a') ? static_cast<char>(r[i] - 'a' + 'A') : r[i];
    if (letters < kSaturated) letters = letters * 26 + (upper - 'A' + 1);
  }
  ref.column = letters - 1;
  if (i < r.size()) ref.row = IntegerPrefix(r.substr(i)) - 1;
  if (i >= r.size() || ref.row < 0) {
    const pugi::xml_node parent = cell.parent();
    if (parent.type() == pugi::node_element && LocalName(parent) == "row") {
      const std::string_view row_r = parent.attribute("r").value();
      if (!row_r.empty()) ref.row = IntegerPrefix(row_r) - 1;
    }
  }
  return ref;
}

// The t texts of an inline string, in document order at any depth: the
// first is kept as a view, later ones join it in `joined`.
struct InlinePieces {
  std::string_view first;
  std::string joined;
  size_t count = 0;

  void Add(std::string_view text) {
    if (count++ == 0) {
      first = text;
    } else {
      if (count == 2) joined.assign(first);
      joined.append(text);
    }
  }
  void AddBelow(const pugi::xml_node& is) {
    // The usual shapes, <is><t>..</t></is> and runs <r><t>..</t></r>, are
    // read without the general walk.
    for (pugi::xml_node child = is.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (HasLocalName(child.name(), "t")) {
        Add(child.child_value());
        continue;
      }
      ForEachElement(child, [&](const pugi::xml_node& element) {
        if (!HasLocalName(element.name(), "t")) return true;
        Add(element.child_value());
        return false;
      });
    }
  }
};

struct SheetCell {
  CellRef ref;
  std::string_view value;
};

// A cell's reference and value: a view into the parsed sheet or the shared
// strings (both outlive the rendering), or into `owned` for concatenated
// inline strings. Attributes and children are each looked at once.
SheetCell ReadCell(const pugi::xml_node& cell, const std::vector<std::string>& shared,
                   std::deque<std::string>& owned) {
  const char* r = nullptr;
  const char* type = nullptr;
  for (pugi::xml_attribute attribute = cell.first_attribute(); attribute;
       attribute = attribute.next_attribute()) {
    const char* name = attribute.name();
    if (r == nullptr && IsNameOneChar(name, 'r')) {
      r = attribute.value();
    } else if (type == nullptr && IsNameOneChar(name, 't')) {
      type = attribute.value();
    }
    if (r != nullptr && type != nullptr) break;
  }
  SheetCell out;
  out.ref = ReadCellRef(cell, r == nullptr ? std::string_view() : std::string_view(r));
  if (out.ref.column < 0 || out.ref.column >= kMaxColumns || out.ref.row < 0 ||
      out.ref.row >= kMaxRows) {
    return out;
  }
  const std::string_view kind = type == nullptr ? std::string_view() : std::string_view(type);
  const bool inline_string = kind == "inlineStr";
  pugi::xml_node v;
  InlinePieces pieces;
  for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const char* name = child.name();
    if (inline_string) {
      if (HasLocalName(name, "is")) pieces.AddBelow(child);
    } else if (HasLocalName(name, "v")) {
      v = child;
      break;
    }
  }
  const std::string_view text = v ? std::string_view(v.child_value()) : std::string_view();
  if (inline_string) {
    if (pieces.count <= 1) {
      out.value = pieces.first;
    } else {
      owned.push_back(std::move(pieces.joined));
      out.value = owned.back();
    }
  } else if (kind == "s") {
    out.value = text;
    if (text.empty()) return out;
    bool digits = true;
    int64_t index = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      if (index < kSaturated) index = index * 10 + (c - '0');
    }
    if (digits && index < static_cast<int64_t>(shared.size())) {
      out.value = shared[static_cast<size_t>(index)];
    }
  } else if (kind == "b") {
    out.value = (text == "1" || text == "true") ? "TRUE" : "FALSE";
  } else {
    out.value = text;
  }
  return out;
}

// The bytes that a cell's text never keeps as they are.
constexpr std::array<bool, 256> kNeedsCleaning = [] {
  std::array<bool, 256> table{};
  for (const char c : {'|', '\n', '\t', '\r'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsCellSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// True when the cleaned value would be empty.
bool CleansToEmpty(std::string_view value) {
  for (char c : value) {
    if (!IsCellSpace(c)) return false;
  }
  return true;
}

// Appends the cleaned value: line feeds, tabs and carriage returns become
// spaces, '|' is escaped, runs of spaces collapse and the ends are trimmed.
// Stops once out holds limit bytes, so a huge cell costs no more than the
// room that is left.
void AppendCleanCell(std::string_view value, std::string& out, size_t limit) {
  if (out.size() >= limit) return;
  // Most cells need no cleaning: single inner spaces and nothing to escape.
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ';
  if (plain) {
    // One table look-up per byte, without an early exit, so the scan stays
    // branch-free; runs of spaces are found by a search of their own.
    bool dirty = false;
    for (const char c : value) dirty |= kNeedsCleaning[static_cast<unsigned char>(c)];
    plain = !dirty && value.find("  ") == std::string_view::npos;
  }
  if (plain) {
    out.append(value.substr(0, limit - out.size()));
    return;
  }
  size_t begin = 0;
  size_t end = value.size();
  while (begin < end && IsCellSpace(value[begin])) ++begin;
  while (end > begin && IsCellSpace(value[end - 1])) --end;
  bool space = false;
  for (size_t i = begin; i < end && out.size() < limit; ++i) {
    const char c = value[i];
    if (IsCellSpace(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (c == '|') out += '\\';
    out += c;
  }
}

}  // namespace

KnowledgeStatusOr<std::string> ReadZipEntry(const std::string& bytes, const std::string& entry) {
  using Result = KnowledgeStatusOr<std::string>;
  ZipArchive archive(bytes);
  if (!archive.ok()) return Result::Fail(ZipError("zip: invalid archive"));
  if (!archive.Locate(entry)) return Result::Fail(ZipError("zip: missing " + entry));
  unz_file_info info{};
  if (unzGetCurrentFileInfo(archive.file(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return Result::Fail(ZipError("zip: cannot open entry"));
  }
  const uint64_t limit = CurrentReaderLimits().zip_entry_bytes;
  if (info.uncompressed_size > limit)
    return Result::Fail(ZipError("zip: entry too large: " + entry));
  // Without the password an encrypted entry reads as noise, and the library
  // hands out the compressed bytes of methods it cannot inflate (bzip2) as
  // if they were the entry: both are refused rather than read as text.
  const bool readable = (info.flag & 1U) == 0 &&
                        (info.compression_method == 0 || info.compression_method == Z_DEFLATED);
  if (!readable || unzOpenCurrentFile(archive.file()) != UNZ_OK) {
    return Result::Fail(ZipError("zip: cannot open entry"));
  }
  std::string out;
  out.reserve(static_cast<size_t>(info.uncompressed_size));  // at most the limit
  std::array<char, kZipReadPiece> piece{};
  while (true) {
    const int n =
        unzReadCurrentFile(archive.file(), piece.data(), static_cast<unsigned>(piece.size()));
    if (n < 0) {
      unzCloseCurrentFile(archive.file());
      return Result::Fail(ZipError("zip: read entry failed"));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      unzCloseCurrentFile(archive.file());
      return Result::Fail(ZipError("zip: entry too large: " + entry));
    }
    out.append(piece.data(), static_cast<size_t>(n));
  }
  unzCloseCurrentFile(archive.file());
  return Result::Ok(std::move(out));
}

bool ZipHasEntry(const std::string& bytes, const std::string& entry) {
  ZipArchive archive(bytes);
  return archive.ok() && archive.Locate(entry);
}

void WriteDocxText(const pugi::xml_node& node, std::string& out) {
  Walk(
      node,
      [&out](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return n.type() == pugi::node_document;
        const std::string_view name = LocalName(n);
        if (name == "t") {
          out += n.child_value();
          return false;
        }
        if (name == "tab") {
          out += '\t';
        } else if (name == "br" || name == "cr") {
          out += '\n';
        }
        return true;
      },
      [&out](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return;
        const std::string_view name = LocalName(n);
        if (name == "p" || name == "tr") out += '\n';
      });
}

KnowledgeStatusOr<ParsedDocument> ParseDocx(const std::string& bytes) {
  using Result = KnowledgeStatusOr<ParsedDocument>;
  KnowledgeStatusOr<std::string> xml = ReadZipEntry(bytes, "word/document.xml");
  if (!xml.ok()) return Result::Fail(std::move(xml.error));
  pugi::xml_document doc;
  if (!LoadXml(doc, xml.value)) return Result::Fail(ZipError("docx: bad document.xml"));
  ParsedDocument parsed;
  WriteDocxText(doc, parsed.text);
  if (!HasVisibleByte(parsed.text)) {
    return Result::Fail(ZipError("docx: no extractable text in document.xml"));
  }
  parsed.content_type = kDocxType;
  parsed.parser = "docx_native";
  return Result::Ok(std::move(parsed));
}

std::string RenderSheetText(const std::string& sheet_name, const std::string& sheet_xml,
                            const std::vector<std::string>& shared_strings, size_t& running_total) {
  std::string copy = sheet_xml;
  return RenderSheetTextInPlace(sheet_name, copy, shared_strings, running_total);
}

std::string RenderSheetTextInPlace(const std::string& sheet_name, std::string& sheet_xml,
                                   const std::vector<std::string>& shared_strings,
                                   size_t& running_total) {
  if (sheet_xml.empty() || running_total >= kXlsxTextBudget) return "";
  pugi::xml_document doc;
  // The sheet's own bytes are parsed in place (pugixml would copy them).
  if (!doc.load_buffer_inplace(sheet_xml.data(), sheet_xml.size(), kXmlOptions,
                               pugi::encoding_auto)) {
    return "";
  }
  // Rows by index, each its cells by column; an empty view is no cell
  // (empty values are never stored).
  std::vector<std::vector<std::string_view>> grid;
  std::deque<std::string> owned;
  int max_row = -1;
  int max_column = -1;
  ForEachElement(doc, [&](const pugi::xml_node& element) {
    if (!HasLocalName(element.name(), "c")) return true;
    const SheetCell cell = ReadCell(element, shared_strings, owned);
    const CellRef ref = cell.ref;
    const std::string_view value = cell.value;
    if (value.empty()) return false;
    const size_t row = static_cast<size_t>(ref.row);
    const size_t column = static_cast<size_t>(ref.column);
    if (row >= grid.size()) grid.resize(row + 1);
    std::vector<std::string_view>& cells = grid[row];
    if (column >= cells.size()) {
      cells.reserve(std::max<size_t>(column + 1, 32));
      cells.resize(column + 1);
    }
    cells[column] = value;
    max_row = std::max(max_row, static_cast<int>(row));
    max_column = std::max(max_column, static_cast<int>(column));
    return false;
  });
  if (max_row < 0) return "";

  std::string text = "## " + sheet_name + "\n\n";
  text.reserve(std::min(sheet_xml.size(), kXlsxTextBudget + 64));
  const bool markdown = max_column <= kMaxMarkdownColumn;
  const size_t width = static_cast<size_t>(max_column) + 1;
  // Text past the budget is cut below; one byte more is enough to know that
  // the cut happens, so appending stops there.
  const size_t limit = kXlsxTextBudget - running_total + 1;
  bool header_written = false;
  for (const std::vector<std::string_view>& cells : grid) {
    if (text.size() >= limit) break;
    if (std::all_of(cells.begin(), cells.end(), CleansToEmpty)) continue;
    // Separators as views, so that no length is measured per cell.
    const std::string_view between = markdown ? std::string_view(" | ") : std::string_view("\t");
    const std::string_view row_end = markdown ? std::string_view(" |\n") : std::string_view("\n");
    if (markdown) text += "| ";
    for (size_t column = 0; column < width && text.size() < limit; ++column) {
      if (column > 0) text += between;
      if (column < cells.size()) AppendCleanCell(cells[column], text, limit);
    }
    text += row_end;
    if (markdown && !header_written) {
      text += '|';
      for (size_t i = 0; i < width; ++i) text += " --- |";
      text += '\n';
      header_written = true;
    }
  }
  text += '\n';
  if (running_total + text.size() > kXlsxTextBudget) {
    text.resize(kXlsxTextBudget - running_total);
    text += kTruncatedNote;
  }
  running_total += text.size();
  return text;
}

KnowledgeStatusOr<ParsedDocument> ParseXlsx(const std::string& bytes) {
  using Result = KnowledgeStatusOr<ParsedDocument>;
  if (!ZipHasEntry(bytes, "xl/workbook.xml")) {
    return Result::Fail(ZipError("xlsx: missing xl/workbook.xml"));
  }
  KnowledgeStatusOr<std::string> workbook = EntryOrNothing(bytes, "xl/workbook.xml");
  if (!workbook.ok()) return Result::Fail(std::move(workbook.error));
  KnowledgeStatusOr<std::string> rels_xml = EntryOrNothing(bytes, "xl/_rels/workbook.xml.rels");
  if (!rels_xml.ok()) return Result::Fail(std::move(rels_xml.error));
  std::vector<SheetEntry> sheets = ReadSheetList(workbook.value, ReadRelationships(rels_xml.value));
  if (sheets.empty() && ZipHasEntry(bytes, "xl/worksheets/sheet1.xml")) {
    sheets.push_back(SheetEntry{"Sheet1", "xl/worksheets/sheet1.xml"});
  }
  if (sheets.empty()) return Result::Fail(ZipError("xlsx: no worksheets"));

  KnowledgeStatusOr<std::string> shared_xml = EntryOrNothing(bytes, "xl/sharedStrings.xml");
  if (!shared_xml.ok()) return Result::Fail(std::move(shared_xml.error));
  const std::vector<std::string> shared = ReadSharedStrings(shared_xml.value);

  ParsedDocument parsed;
  int read = 0;
  size_t total = 0;
  for (const SheetEntry& sheet : sheets) {
    if (read >= kMaxSheets) {
      parsed.text += kMoreSheetsNote;
      break;
    }
    if (sheet.path.find("chartsheets/") != std::string::npos) continue;
    KnowledgeStatusOr<std::string> xml = EntryOrNothing(bytes, sheet.path);
    if (!xml.ok()) return Result::Fail(std::move(xml.error));
    if (xml.value.empty()) continue;
    std::string sheet_text = RenderSheetTextInPlace(sheet.name, xml.value, shared, total);
    // The first sheet's text becomes the document's without a copy.
    if (parsed.text.empty()) {
      parsed.text = std::move(sheet_text);
    } else {
      parsed.text += sheet_text;
    }
    if (total >= kXlsxTextBudget) break;
    ++read;
  }
  if (!HasVisibleByte(parsed.text)) return Result::Fail(ZipError("xlsx: no extractable cell text"));
  parsed.content_type = kXlsxType;
  parsed.parser = "xlsx_native";
  return Result::Ok(std::move(parsed));
}

}  // namespace vexa::modules::knowledge
