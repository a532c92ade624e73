// Byte tests the document readers share.
#ifndef VEXA_MODULES_KNOWLEDGE_INGEST_SRC_READER_TEXT_H_
#define VEXA_MODULES_KNOWLEDGE_INGEST_SRC_READER_TEXT_H_

#include <string_view>

namespace vexa::modules::knowledge {

// True when the text holds a byte other than space, tab, CR and LF: the
// readers' test for "some text came out".
inline bool HasVisibleByte(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// PDF white space: space, tab, LF, VT, FF, CR.
inline bool IsPdfWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_INGEST_SRC_READER_TEXT_H_
