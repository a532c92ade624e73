// The Office readers: a zip archive read straight from a byte string
// (minizip on in-memory file callbacks) and the XML parts of DOCX and XLSX
// files (pugixml). ParseDocx, ParseXlsx and ZipHasEntry are declared in
// document_readers.h; these are the pieces the tests reach directly.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_OFFICE_READERS_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_OFFICE_READERS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/errors.h"

namespace pugi {
class xml_node;
}

namespace vexa::modules::knowledge {

inline constexpr size_t kXlsxTextBudget = 0x200000;

// The uncompressed bytes of one entry.
KnowledgeStatusOr<std::string> ReadZipEntry(const std::string& bytes, const std::string& entry);

// Appends the text of a DOCX node and its descendants: t texts, tabs, line
// breaks, a line feed after each paragraph and table row.
void WriteDocxText(const pugi::xml_node& node, std::string& out);

// The text of one worksheet; adds its length to running_total.
std::string RenderSheetText(const std::string& sheet_name, const std::string& sheet_xml,
                            const std::vector<std::string>& shared_strings, size_t& running_total);
// The same on bytes the caller gives up: they are parsed in place and left
// changed.
std::string RenderSheetTextInPlace(const std::string& sheet_name, std::string& sheet_xml,
                                   const std::vector<std::string>& shared_strings,
                                   size_t& running_total);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_OFFICE_READERS_H_
