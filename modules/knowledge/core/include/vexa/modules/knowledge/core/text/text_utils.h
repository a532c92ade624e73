// Small stateless text, identifier and hashing functions used throughout the
// knowledge runtime. Text is a byte string meant to hold UTF-8; no function
// here throws on bad text, each returns a value for every input.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_TEXT_UTILS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_TEXT_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// prefix (or "id" when null), "_", then two random 64-bit numbers in
// lower-case hexadecimal without leading zeros: 2 to 32 digits. Each thread
// draws from its own generator.
VEXA_KR_API std::string NewId(const char* prefix);

// Wall-clock milliseconds since 1970-01-01 UTC.
VEXA_KR_API int64_t NowMs();

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
VEXA_KR_API std::string Sha256Hex(const std::string& bytes);

// Drops NUL bytes, keeps well-formed sequences and writes every other byte as
// the two-byte UTF-8 form of the Latin-1 character of the same value. The
// result is structurally well-formed UTF-8; valid UTF-8 without NUL comes
// back unchanged.
VEXA_KR_API std::string SanitizeUtf8(std::string text);

// Removes runs of gap whitespace (tab, LF, FF, CR, space, U+3000) that stand
// between two CJK characters and maps the Kangxi radicals U+2F00..U+2FD5 to
// their unified ideographs. A text of fewer than two characters is returned
// unchanged.
VEXA_KR_API std::string CollapseCjkInterCharGaps(std::string text);

// Cosine similarity summed in double precision; 0 for empty or mismatched
// vectors and when either vector is all zero.
VEXA_KR_API float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_TEXT_UTILS_H_
