// UTF-8 character functions shared by the text utilities, the chunker, the
// ingest preprocessing and the query escaping. Internal to the library: not
// exported.
//
// A character is one sequence as delimited by Utf8CharStarts: its length comes
// from the lead byte alone, so a stray or invalid byte is a character of one
// byte. Offsets never split a well-formed sequence.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_UTF8_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::modules::knowledge {

// Byte offset of every character, then the text's length ([0] when empty).
std::vector<size_t> Utf8CharStarts(const std::string& text);

// Entries of Utf8CharStarts minus one.
int CountUtf8Chars(const std::string& text);

// Code point of the bytes [begin, end) by their count; 0 when the range is
// empty or runs past the text. A lone byte 0x80..0xFF gives U+0080..U+00FF.
uint32_t DecodeUtf8Char(const std::string& text, size_t begin, size_t end);

// UTF-8 bytes of a code point, without range check.
std::string EncodeUtf8(uint32_t cp);

// Appends EncodeUtf8(cp) to out without a temporary.
void AppendUtf8(std::string& out, uint32_t cp);

// Radical supplements and Kangxi radicals, strokes, extension A, unified
// ideographs, compatibility ideographs and extensions B to E. Kana, Hangul
// and CJK punctuation are not in the set.
bool IsCjkCodePoint(uint32_t cp);

// Tab, LF, FF, CR, space and the ideographic space U+3000 (not VT): the
// whitespace that gap collapsing and query tokenising skip.
bool IsGapWhitespace(uint32_t cp);

// Copy without leading and trailing space and 0x09..0x0D bytes.
std::string TrimWhitespace(const std::string& text);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_UTF8_H_
