// Turns a user's free-text question into the full-text query expression the
// stores evaluate.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_FTS_QUERY_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_FTS_QUERY_H_

#include <cstddef>
#include <string>

#include "vexa_knowledge_runtime_export.h"

namespace vexa::modules::knowledge {

// Either exactly "\"\"" (no term) or 1 to 40 terms, each enclosed in double
// quotes and joined by " OR ". A term never holds a double quote, so the
// result is always a valid FTS5 expression whatever the query holds.
// Terms: ASCII words of two or more characters and CJK runs with their
// bigrams and trigrams, without Chinese function words, de-duplicated;
// when none is found, the whitespace-separated pieces of the cleaned query.
VEXA_KR_API std::string EscapeFtsQuery(const std::string& query);

// Bounds on the work one question can cause in the full-text and substring
// searches, which hold the store while they run: only the first
// kFtsQueryInputBytes of the question are read, a term keeps at most
// kFtsQueryTermBytes, and the expression stops before the term that would
// take it past kFtsQueryExpressionBytes. A real question stays far below all
// three (EscapeFtsQuery keeps at most 40 terms).
inline constexpr size_t kFtsQueryInputBytes = 64 * 1024;
inline constexpr size_t kFtsQueryTermBytes = 256;
inline constexpr size_t kFtsQueryExpressionBytes = 8 * 1024;

// EscapeFtsQuery within the bounds above, every cut made at a UTF-8
// character boundary; `truncated` (may be null) tells whether anything of
// the question was dropped.
VEXA_KR_API std::string EscapeBoundedFtsQuery(const std::string& query, bool* truncated);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_FTS_QUERY_H_
