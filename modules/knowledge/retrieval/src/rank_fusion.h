// Reciprocal-rank fusion of ranked evidence lists, with a boost for entries
// whose title holds a query word, and the cite text of one evidence entry.
#ifndef VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_RANK_FUSION_H_
#define VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_RANK_FUSION_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

// The first 8 bytes of the document id, "#", the first 6 bytes of the chunk
// id (shorter ids whole).
std::string MakeCite(const std::string& document_id, const std::string& chunk_id);

// Distinct tokens of the text with ASCII letters lower-cased: maximal runs of
// ASCII letters, digits and bytes of 0x80 and above.
std::unordered_set<std::string> QueryTokenSet(const std::string& text);

// Merges two ranked lists: an entry at rank r (from 1) of either list adds
// 1/(r + 60) to the record of its key (chunk id, else object id); the record
// keeps the first-seen evidence, the larger raw score and the first non-empty
// title. A record whose title holds a query token of 2 or more bytes gains
// `title_boost` once. Returns the best `limit` records (none for limit <= 0),
// each scored by its fused score. Equal fused scores keep the order in which
// their keys were first seen.
std::vector<Evidence> FuseEvidenceRrf(const std::vector<Evidence>& first,
                                      const std::vector<Evidence>& second, int32_t limit,
                                      double title_boost, const std::string& query);

// Folds the result lists of several sub-queries into one: none gives an
// empty list, one is re-scored by FuseEvidenceRrf with an empty second list,
// several are fused pairwise in order (the accumulated list first) and the
// result is cut to `pool_size`.
std::vector<Evidence> FuseSubqueryEvidence(const std::vector<std::vector<Evidence>>& lists,
                                           int32_t pool_size, double title_boost,
                                           const std::string& query);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_RETRIEVAL_SRC_RANK_FUSION_H_
