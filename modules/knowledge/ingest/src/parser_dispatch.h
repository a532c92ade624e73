// The tests the document parser uses to choose a reader. Inputs are the
// MIME type and extension with A-Z lowered, plus the bytes where needed.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PARSER_DISPATCH_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PARSER_DISPATCH_H_

#include <string>

namespace vexa::modules::knowledge {

// The part after the last '/' or '\'.
std::string BaseNameOf(const std::string& file_name);

// The base name's part after its last '.', A-Z lowered; empty without '.'.
std::string ExtensionOf(const std::string& file_name);

// .doc, or a Word MIME type, and no sign of the newer format.
bool IsLegacyWord(const std::string& lm, const std::string& ext);
// .xls/.xlsb, or an Excel MIME type without the newer format's hints.
bool IsLegacyExcel(const std::string& lm, const std::string& ext);
// .docx, a WordprocessingML MIME type, or an Office MIME type on a zip.
bool LooksLikeDocx(const std::string& lm, const std::string& ext, const std::string& bytes);
// An image MIME type, extension or signature.
bool LooksLikeImage(const std::string& lm, const std::string& ext, const std::string& bytes);
// An HTML MIME type or extension, or an html tag in the first 256 bytes.
bool LooksLikeHtml(const std::string& lm, const std::string& ext, const std::string& bytes);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_PARSER_DISPATCH_H_
