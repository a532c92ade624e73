// Rules that every IKrStore implementation shares, written once: the access
// level order, the permission check over a store's own queries and the
// access question its callers ask, the remote source filter and the quota
// counter names.
#ifndef VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_RULES_H_
#define VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_RULES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/modules/knowledge/store/kr_store.h"

namespace vexa::modules::knowledge {

// "admin" 3, "write" 2, "read" 1, any other word 0 (exact, case-sensitive).
int PermissionLevel(std::string_view word);

// The access levels a caller may need, in the store's rank: a grant of a
// level satisfies that level and every weaker one.
enum class AccessLevel { kRead = 1, kWrite = 2, kAdmin = 3 };

// "read", "write", "admin": the word a store's HasPermission takes.
const char* AccessLevelWord(AccessLevel level);

// The runtime's one access question: success when `principal` holds at least
// `level` on the base (one HasPermission call, whose rank decides), else
// permission_denied "no read access", "no write access" or "admin required".
KnowledgeStatusOr<void> RequireAccess(const IKrStore& store, const Principal& principal,
                                      const std::string& knowledge_base_id, AccessLevel level);

// Whether a grant of `granted` satisfies a need of `need`. A grant word that
// is none of the three satisfies nothing.
bool LevelAtLeast(std::string_view granted, std::string_view need);

// The queries the permission check needs of a store. Each returns nullopt when
// it cannot be run; a NULL permission is given as nullopt inside the list.
class PermissionQueries {
 public:
  struct BaseAccess {
    std::string tenant_id;
    std::string visibility;
  };
  using Grants = std::vector<std::optional<std::string>>;

  virtual ~PermissionQueries() = default;
  // Tenant and visibility of the base; nullopt when there is none.
  virtual std::optional<BaseAccess> LookupBase(const std::string& knowledge_base_id) = 0;
  // Grants for ("user", user_id), ("tenant", tenant_id) and ("role", first_role).
  virtual std::optional<Grants> PrincipalGrants(const std::string& knowledge_base_id,
                                                const std::string& tenant_id,
                                                const std::string& user_id,
                                                const std::string& first_role) = 0;
  // Grants for ("role", role).
  virtual std::optional<Grants> RoleGrants(const std::string& knowledge_base_id,
                                           const std::string& tenant_id,
                                           const std::string& role) = 0;
};

// The permission check: tenant match, the visibility rule for "read", then
// grants to the user, the tenant and each role in order. The caller has
// already answered false for a store without a connection.
bool CheckPermission(const Principal& principal, const std::string& knowledge_base_id,
                     const std::string& need, PermissionQueries& queries);

// ListRemoteSources through the store's own ListSources (only active
// sources), keeping modes exactly "REMOTE" or "HYBRID". Always a success.
KnowledgeStatusOr<std::vector<KnowledgeSource>> ListRemoteSourcesOf(
    const IKrStore& store, const std::string& tenant_id,
    const std::vector<std::string>& knowledge_base_ids);

// Whether `field` is one of the three quota counter names, "retrieves",
// "ingests" and "embed_tokens" (exact). Only such a name may be spliced into
// a statement.
bool IsQuotaField(const char* field);

// The phrases between pairs of double quotes of an escaped full-text query,
// in order. Empty pairs give nothing; a phrase still open at the end is
// dropped.
std::vector<std::string> QuotedPhrases(const std::string& query);

// A LIKE/ILIKE pattern (with ESCAPE '\\') that matches `phrase` anywhere:
// its own "\\", "%" and "_" stand for themselves.
std::string LikeSubstringPattern(std::string_view phrase);

// Calls `slice` with the distinct ids of `ids` (first order kept), at most 64
// at a time: the hit-detail look-ups run one "... IN (ids)" statement per
// slice, far below either database's limit of bound parameters and with few
// statement texts (one per slice length) to keep prepared. Stops at, and
// returns, the first false.
bool ForEachDistinctIdSlice(const std::vector<std::string>& ids,
                            const std::function<bool(const std::vector<std::string>&)>& slice);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_STORE_KR_STORE_RULES_H_
