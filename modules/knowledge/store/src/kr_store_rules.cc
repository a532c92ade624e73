/*
 * Holds the store logic that needs no SQL of its own: fallback bodies for IKrStore operations, the
 * permission decision, and helpers that shape queries. The fallbacks are built on other calls of
 * the same store or give a fixed answer. For access, RequireAccess turns a level into a word and
 * asks the store's CheckAccess, which by default wraps HasPermission; a store can reach its
 * verdict through CheckPermission, which pulls grant rows from a PermissionQueries object. The
 * functions keep no state between calls.
 */
#include "vexa/modules/knowledge/store/kr_store_rules.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace vexa::modules::knowledge {

IKrStore::~IKrStore() = default;

// Runs the body directly, with no begin, commit or rollback, so writes made before a failing step
// stay unless a store overrides this.
KnowledgeStatusOr<void> IKrStore::RunInTransaction(
    const std::function<KnowledgeStatusOr<void>()>& body) {
  return body();
}

KnowledgeStatusOr<std::vector<IngestJob>> IKrStore::ListUnfinishedJobs(int64_t) {
  return KnowledgeStatusOr<std::vector<IngestJob>>::Ok({});
}

KnowledgeStatusOr<std::vector<std::string>> IKrStore::ListDocumentUris(
    const std::string& tenant_id, const std::string& knowledge_base_id) {
  using Uris = KnowledgeStatusOr<std::vector<std::string>>;
  KnowledgeStatusOr<std::vector<DocumentRow>> rows = ListDocuments(tenant_id, knowledge_base_id);
  if (!rows.ok()) return Uris::Fail(std::move(rows.error));
  std::vector<std::string> uris;
  for (const DocumentRow& row : rows.value) uris.push_back(row.uri);
  return Uris::Ok(std::move(uris));
}

// The answer is Ok whatever HasPermission says, so this default cannot tell a failed look-up from
// a refusal; a store that can tell them apart overrides it.
KnowledgeStatusOr<bool> IKrStore::CheckAccess(const Principal& principal,
                                              const std::string& knowledge_base_id,
                                              const std::string& need) const {
  return KnowledgeStatusOr<bool>::Ok(HasPermission(principal, knowledge_base_id, need));
}

KnowledgeStatusOr<std::vector<std::string>> IKrStore::ListEmbeddedChunkIds(
    const std::string& /*document_id*/) const {
  return KnowledgeStatusOr<std::vector<std::string>>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kUnimplemented, "ListEmbeddedChunkIds"));
}

KnowledgeStatusOr<void> IKrStore::TouchJob(const std::string& /*id*/, int64_t /*now_ms*/) {
  return KnowledgeStatusOr<void>();
}

// Costs one look-up per id. An id whose look-up fails gets no entry and the call still succeeds,
// so callers must expect gaps in both maps.
KnowledgeStatusOr<IKrStore::HitDetails> IKrStore::GetHitDetails(
    const std::vector<std::string>& chunk_ids, const std::vector<std::string>& document_ids) const {
  HitDetails details;
  for (const std::string& chunk_id : chunk_ids) {
    if (details.object_by_chunk.count(chunk_id) != 0) continue;
    KnowledgeStatusOr<std::string> object = FindObjectIdByChunk(chunk_id);
    if (object.ok()) details.object_by_chunk.emplace(chunk_id, std::move(object.value));
  }
  for (const std::string& document_id : document_ids) {
    if (details.title_by_document.count(document_id) != 0) continue;
    KnowledgeStatusOr<DocumentRow> document = GetDocument(document_id);
    if (document.ok()) {
      details.title_by_document.emplace(document_id, std::move(document.value.title));
    }
  }
  return KnowledgeStatusOr<HitDetails>::Ok(std::move(details));
}

int PermissionLevel(std::string_view word) {
  if (word == "admin") return 3;
  if (word == "write") return 2;
  if (word == "read") return 1;
  return 0;
}

// Without the have > 0 test, two unknown words would compare as 0 >= 0 and pass. With it, "write"
// against "read" gives 2 >= 1 and passes, while "read" against "admin" gives 1 >= 3 and fails.
bool LevelAtLeast(std::string_view granted, std::string_view need) {
  const int have = PermissionLevel(granted);
  return have > 0 && have >= PermissionLevel(need);
}

const char* AccessLevelWord(AccessLevel level) {
  switch (level) {
    case AccessLevel::kRead:
      return "read";
    case AccessLevel::kWrite:
      return "write";
    case AccessLevel::kAdmin:
      return "admin";
  }
  return "";
}

KnowledgeStatusOr<void> RequireAccess(const IKrStore& store, const Principal& principal,
                                      const std::string& knowledge_base_id, AccessLevel level) {
  // An unreachable store answers its own retryable error, so an outage never
  // reads as a refusal.
  KnowledgeStatusOr<bool> granted =
      store.CheckAccess(principal, knowledge_base_id, AccessLevelWord(level));
  if (!granted.ok()) return KnowledgeStatusOr<void>::Fail(std::move(granted.error));
  if (granted.value) return {};
  const char* denial = "no read access";
  if (level == AccessLevel::kWrite) denial = "no write access";
  if (level == AccessLevel::kAdmin) denial = "admin required";
  return KnowledgeStatusOr<void>::Fail(
      KnowledgeError::Make(KnowledgeErrorCode::kPermissionDenied, denial));
}

namespace {

bool AnySatisfies(const PermissionQueries::Grants& grants, const std::string& need) {
  for (const auto& permission : grants) {
    if (permission && LevelAtLeast(*permission, need)) return true;
  }
  return false;
}

}  // namespace

// Goes from the cheapest answer to the dearest and stops at the first that settles it. A base of
// another tenant is refused before its visibility or grants count, and tenant visibility opens
// reading only: "write" on such a base still needs a grant.
bool CheckPermission(const Principal& principal, const std::string& knowledge_base_id,
                     const std::string& need, PermissionQueries& queries) {
  if (principal.tenant_id.empty()) return false;
  const auto base = queries.LookupBase(knowledge_base_id);
  if (!base) return false;
  if (base->tenant_id != principal.tenant_id) return false;
  if (base->visibility == "tenant" && need == "read") return true;

  // The first role travels with the user and tenant grants in one query, so a principal with at
  // most one role costs two queries in all. The loop below starts at 1 for that reason.
  const std::string first_role = principal.roles.empty() ? std::string() : principal.roles[0];
  const auto grants = queries.PrincipalGrants(knowledge_base_id, principal.tenant_id,
                                              principal.user_id, first_role);
  if (!grants) return false;
  if (AnySatisfies(*grants, need)) return true;

  for (size_t i = 1; i < principal.roles.size(); ++i) {
    const auto role_grants =
        queries.RoleGrants(knowledge_base_id, principal.tenant_id, principal.roles[i]);
    // A failed query ends the check as a refusal; later roles are not tried.
    if (!role_grants) return false;
    if (AnySatisfies(*role_grants, need)) return true;
  }
  return false;
}

KnowledgeStatusOr<std::vector<KnowledgeSource>> ListRemoteSourcesOf(
    const IKrStore& store, const std::string& tenant_id,
    const std::vector<std::string>& knowledge_base_ids) {
  std::vector<KnowledgeSource> remote;
  for (const auto& id : knowledge_base_ids) {
    auto listed = store.ListSources(tenant_id, id, /*include_inactive=*/false);
    // A base whose sources cannot be listed is skipped, so the result is Ok with what the other
    // bases gave.
    if (!listed.ok()) continue;
    for (auto& source : listed.value) {
      if (source.mode == "REMOTE" || source.mode == "HYBRID") {
        remote.push_back(std::move(source));
      }
    }
  }
  return KnowledgeStatusOr<std::vector<KnowledgeSource>>::Ok(std::move(remote));
}

// The accepted names are column names of quota_usage, and the PostgreSQL store splices them into
// SQL, so a new name here needs a column there. Null is refused first because strcmp may not be
// given it.
bool IsQuotaField(const char* field) {
  if (field == nullptr) return false;
  return std::strcmp(field, "retrieves") == 0 || std::strcmp(field, "ingests") == 0 ||
         std::strcmp(field, "embed_tokens") == 0;
}

// Each quote mark flips between outside and inside. For find "red fox" or "" and "cat the result
// is just red fox: the empty pair is dropped, and so is the phrase that never closes.
std::vector<std::string> QuotedPhrases(const std::string& query) {
  std::vector<std::string> phrases;
  std::string current;
  bool inside = false;
  for (char c : query) {
    if (c == '"') {
      if (inside && !current.empty()) phrases.push_back(current);
      current.clear();
      inside = !inside;
    } else if (inside) {
      current += c;
    }
  }
  return phrases;
}

// Escapes the LIKE wildcards and the backslash itself so the phrase matches literally: 5%_a
// becomes %5\%\_a%. The statement using it must name the backslash as its escape character.
std::string LikeSubstringPattern(std::string_view phrase) {
  std::string pattern = "%";
  for (char c : phrase) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Drops repeats while keeping first-seen order, then hands out at most 64 ids a time: 150 distinct
// ids arrive as 64, 64 and 22. With no ids the callback is not called and the answer is true; a
// false from the callback stops the walk.
bool ForEachDistinctIdSlice(const std::vector<std::string>& ids,
                            const std::function<bool(const std::vector<std::string>&)>& slice) {
  constexpr std::size_t kIdsPerSlice = 64;
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  for (std::size_t first = 0; first < distinct.size(); first += kIdsPerSlice) {
    const auto begin = distinct.begin() + static_cast<std::ptrdiff_t>(first);
    const std::size_t count = std::min(kIdsPerSlice, distinct.size() - first);
    if (!slice(std::vector<std::string>(begin, begin + static_cast<std::ptrdiff_t>(count)))) {
      return false;
    }
  }
  return true;
}

}  // namespace vexa::modules::knowledge
