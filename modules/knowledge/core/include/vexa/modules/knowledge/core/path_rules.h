// Which files of the host a request may name. A request's path is outside
// input whenever the request came over the network (the principal is
// whatever the body says), so the file it resolves to must not be one of the
// runtime's own nor a system file.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_PATH_RULES_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_PATH_RULES_H_

#include <filesystem>
#include <string>
#include <vector>

#include "vexa/modules/knowledge/core/config.h"
#include "vexa/modules/knowledge/core/requests.h"

namespace vexa::modules::knowledge {

// The folder of a tenant inside each root that requests reach, so that one
// tenant never names another's files: the bytes a-z, 0-9, "-" and "_" of
// the tenant id are kept, every other byte (upper-case letters too, so that
// two tenants stay apart where file names ignore case) is written as "%" and
// two upper-case hexadecimal digits. "." and ".." can never result. Empty
// for an empty tenant id or a name longer than 255 bytes: such a tenant has
// no folder.
std::string TenantFolderName(const std::string& tenant_id);

// <root>/<tenant folder>; empty when the tenant has no folder or the root
// is empty.
std::string TenantRoot(const std::string& root, const std::string& tenant_id);

// Where a path-only ingest may read: never a system file under /proc, /sys
// or /dev, never inside the data folder (the store, logs and every tenant's
// staged uploads) except its inbox.
struct IngestPathRules {
  std::string data_dir;
  // Open to callers although it may lie inside the data folder.
  std::string inbox_dir;
  // Re-ingest reads the runtime's own staged copy under
  // <data_dir>/ingest_staging.
  bool allow_staging = false;
  // Only files under the tenant's folder of one of `roots` (empty: of
  // inbox_dir), or under one of `shared_roots`, which every tenant shares.
  bool confine_to_roots = false;
  std::vector<std::string> roots;
  std::vector<std::string> shared_roots;
  std::string tenant_id;
};

// True when `path` lies under the tenant's folder of one of `roots` or
// under one of `shared_roots` (each resolved first); `path` must be resolved.
bool PathUnderTenantRoots(const std::filesystem::path& path, const std::vector<std::string>& roots,
                          const std::vector<std::string>& shared_roots,
                          const std::string& tenant_id);

IngestPathRules IngestPathRulesFor(const KnowledgeRuntimeConfig& config,
                                   const IngestFileRequest& request, bool allow_staging);

// True when `path` equals `root` or lies below it, element by element; both
// are taken as given (resolve them first).
bool IngestPathUnder(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether a resolved file path may be read under `rules`.
bool IngestPathAllowed(const std::filesystem::path& resolved, const IngestPathRules& rules);

// Resolves a path as far as it exists: absolute, symbolic links followed,
// "." and ".." removed.
std::filesystem::path ResolveHostPath(const std::string& path);

}  // namespace vexa::modules::knowledge

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_PATH_RULES_H_
