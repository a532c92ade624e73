/*
 * Merges ranked evidence lists by position instead of raw score, so lists whose scores have
 * different scales can be combined. AccumulateRrfScores gathers both lists into one FusionMap,
 * then FuseEvidenceRrf adds title boosts, sorts pointers into that map and moves the best records
 * out. FuseSubqueryEvidence repeats this for longer series, feeding each fused list back in as the
 * first one. The returned score is the fused one, so a later pass sees only the order that an
 * earlier pass produced.
 */
#include "src/rank_fusion.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vexa::modules::knowledge {

namespace {

// Flattens the differences between ranks: rank 1 gives 1/61, about 0.0164, and rank 2 gives 1/62,
// about 0.0161. Appearing in both lists therefore outweighs leading just one.
constexpr double kRrfK = 60.0;
constexpr size_t kCiteDocumentBytes = 8;
constexpr size_t kCiteChunkBytes = 6;
constexpr size_t kMinBoostTokenBytes = 2;

struct FusedEvidence {
  std::string key;
  double fused_score = 0.0;
  Evidence evidence;
  size_t first_seen = 0;  // tie-break: order of first appearance
};

// Shared by both passes, so an id found in both lists meets in one record. The counter runs on
// across the lists, which lets entries of the first list win ties.
struct FusionMap {
  std::unordered_map<std::string, FusedEvidence> records;
  size_t next_seen = 0;
};

bool IsTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A chunk at rank 1 of one list and rank 3 of the other ends with 1/61 + 1/63, about 0.0323. An id
// repeated within one list adds a contribution for every appearance.
void AccumulateRrfScores(const std::vector<Evidence>& list, FusionMap& map) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Evidence& entry = list[i];
    const std::string& key = !entry.chunk_id.empty() ? entry.chunk_id : entry.object_id;
    FusedEvidence& record = map.records[key];
    // A record with an empty key is new. Entries without any id share the
    // record under the empty key, which therefore stays "new": each of them
    // overwrites its fields while the contributions add up.
    if (record.key.empty()) {
      record.evidence = entry;
      record.key = key;
      // Zero means not yet numbered, since numbering starts at 1; the check keeps the shared
      // empty-key record at its first position.
      if (record.first_seen == 0) record.first_seen = ++map.next_seen;
    }
    const double rank = static_cast<double>(i + 1);
    record.fused_score += 1.0 / (rank + kRrfK);
    record.evidence.score = std::max(record.evidence.score, entry.score);
    if (record.evidence.title.empty() && !entry.title.empty()) {
      record.evidence.title = entry.title;
    }
  }
}

// Looks for the token anywhere in the title, not as a whole word: "art" matches "Starting". The
// tokens must already be lower-cased, as QueryTokenSet returns them.
bool TitleHoldsToken(const std::string& title, const std::unordered_set<std::string>& tokens) {
  const std::string lowered = AsciiLower(title);
  for (const std::string& token : tokens) {
    if (token.size() >= kMinBoostTokenBytes && lowered.find(token) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MakeCite(const std::string& document_id, const std::string& chunk_id) {
  return document_id.substr(0, kCiteDocumentBytes) + "#" + chunk_id.substr(0, kCiteChunkBytes);
}

std::unordered_set<std::string> QueryTokenSet(const std::string& text) {
  std::unordered_set<std::string> tokens;
  std::string current;
  for (char c : AsciiLower(text)) {
    if (IsTokenByte(static_cast<unsigned char>(c))) {
      current += c;
    } else if (!current.empty()) {
      tokens.insert(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next token
      // starts.
      current.clear();
    }
  }
  if (!current.empty()) tokens.insert(std::move(current));
  return tokens;
}

std::vector<Evidence> FuseEvidenceRrf(const std::vector<Evidence>& first,
                                      const std::vector<Evidence>& second, int32_t limit,
                                      double title_boost, const std::string& query) {
  if (limit <= 0) return {};
  FusionMap map;
  AccumulateRrfScores(first, map);
  AccumulateRrfScores(second, map);

  // Added before sorting, so it can change which records survive the limit. A boost of 0.02
  // already outweighs a first place in one list.
  if (title_boost > 0.0) {
    const auto tokens = QueryTokenSet(query);
    if (!tokens.empty()) {
      for (auto& [key, record] : map.records) {
        if (!record.evidence.title.empty() && TitleHoldsToken(record.evidence.title, tokens)) {
          record.fused_score += title_boost;
        }
      }
    }
  }

  // Sorting pointers avoids swapping whole evidence entries. They stay valid because the map is
  // not changed after this.
  std::vector<FusedEvidence*> ordered;
  ordered.reserve(map.records.size());
  for (auto& [key, record] : map.records) ordered.push_back(&record);
  std::sort(ordered.begin(), ordered.end(), [](const FusedEvidence* a, const FusedEvidence* b) {
    if (a->fused_score != b->fused_score) return a->fused_score > b->fused_score;
    // The map iterates in no defined order; the distinct first-seen numbers make the result
    // repeatable.
    return a->first_seen < b->first_seen;
  });
  const size_t keep = std::min(ordered.size(), static_cast<size_t>(limit));
  std::vector<Evidence> fused;
  fused.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    fused.push_back(std::move(ordered[i]->evidence));
    fused.back().score = ordered[i]->fused_score;
  }
  return fused;
}

std::vector<Evidence> FuseSubqueryEvidence(const std::vector<std::vector<Evidence>>& lists,
                                           int32_t pool_size, double title_boost,
                                           const std::string& query) {
  if (lists.empty()) return {};
  if (lists.size() == 1) return FuseEvidenceRrf(lists[0], {}, pool_size, title_boost, query);
  std::vector<Evidence> accumulated = lists[0];
  for (size_t i = 1; i < lists.size(); ++i) {
    // Large enough to keep every record of this round, so a chunk that ranks low early can still
    // rise later. With a pool of 10 and two lists of 10, the limit is 20.
    const int32_t limit =
        std::max<int32_t>(pool_size, static_cast<int32_t>(accumulated.size() + lists[i].size()));
    // Earlier rounds count only through their order, and a matching title receives the boost again
    // in every round.
    accumulated = FuseEvidenceRrf(accumulated, lists[i], limit, title_boost, query);
  }
  // Checked before the cast below, where a negative size would turn into a huge one.
  if (pool_size <= 0) return {};
  if (accumulated.size() > static_cast<size_t>(pool_size))
    accumulated.resize(static_cast<size_t>(pool_size));
  return accumulated;
}

}  // namespace vexa::modules::knowledge
