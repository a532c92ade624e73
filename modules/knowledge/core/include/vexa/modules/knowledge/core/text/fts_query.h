// Turns a user's free-text question into the full-text query expression the
// stores evaluate.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_TEXT_FTS_QUERY_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_TEXT_FTS_QUERY_H_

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

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_TEXT_FTS_QUERY_H_
