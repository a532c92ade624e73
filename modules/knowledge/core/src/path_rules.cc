// The rules of path_rules.h: element-wise containment of resolved paths.
#include "vexa/modules/knowledge/core/path_rules.h"

#include <system_error>

namespace vexa::modules::knowledge {

namespace {

namespace fs = std::filesystem;

// Folder below data_dir that IngestPathAllowed opens only when the rules allow staging.
constexpr const char* kStagingFolder = "ingest_staging";

// Limit on the encoded name, not on the tenant id: 85 escaped bytes give 255 characters and pass,
// 86 give 258 and are refused.
constexpr size_t kMaxFolderName = 255;

bool IsSystemPath(const fs::path& path) {
  for (const char* top : {"/proc", "/sys", "/dev"}) {
    if (IngestPathUnder(path, fs::path(top))) return true;
  }
  return false;
}

}  // namespace

// Keeps a-z, 0-9, '-' and '_' and writes other bytes as '%' with two hex digits, so "A.b" becomes
// "%41%2Eb". As '%' is escaped too, two ids never share a name. Escaping capitals keeps "a" and
// "A" apart on file systems that ignore case, and escaped dots and slashes keep the result a
// single path element.
std::string TenantFolderName(const std::string& tenant_id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : tenant_id) {
    // Plain char may be signed; without this cast a byte from 0x80 up could give a negative index
    // into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_') {
      name.push_back(c);
    } else {
      name.push_back('%');
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0x0F]);
    }
  }
  // Refused rather than cut short, since a truncated name could equal another tenant's folder.
  if (name.size() > kMaxFolderName) return {};
  return name;
}

// An empty result means there is no usable root, so callers must test for it before resolving the
// path.
std::string TenantRoot(const std::string& root, const std::string& tenant_id) {
  const std::string folder = TenantFolderName(tenant_id);
  if (root.empty() || folder.empty()) return {};
  return (fs::path(root) / folder).string();
}

// Entries of roots are narrowed to the tenant's own folder, while shared_roots count as they
// stand. Only the roots are resolved here; path must already have come through ResolveHostPath, or
// a link or ".." in it would be compared literally.
bool PathUnderTenantRoots(const fs::path& path, const std::vector<std::string>& roots,
                          const std::vector<std::string>& shared_roots,
                          const std::string& tenant_id) {
  for (const std::string& root : roots) {
    const std::string own = TenantRoot(root, tenant_id);
    if (!own.empty() && IngestPathUnder(path, ResolveHostPath(own))) return true;
  }
  for (const std::string& root : shared_roots) {
    if (!root.empty() && IngestPathUnder(path, ResolveHostPath(root))) return true;
  }
  return false;
}

// Follows links in the part of the path that exists and normalises the rest as text, so the target
// need not exist yet. If the file system reports an error, the result is only normalised as text
// and its links stay unfollowed.
fs::path ResolveHostPath(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) return fs::path(path).lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return absolute.lexically_normal();
  return resolved;
}

// Compares whole elements, so /data/a is under /data but /database is not. A path equal to the
// root counts as under it, and an empty root contains nothing.
bool IngestPathUnder(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator of the root leaves an empty last element.
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

IngestPathRules IngestPathRulesFor(const KnowledgeRuntimeConfig& config,
                                   const IngestFileRequest& request, bool allow_staging) {
  IngestPathRules rules;
  rules.data_dir = config.data_dir;
  rules.inbox_dir =
      config.inbox_dir.empty() ? (fs::path(config.data_dir) / "inbox").string() : config.inbox_dir;
  rules.allow_staging = allow_staging;
  rules.confine_to_roots = request.confine_path_to_roots;
  rules.roots = request.path_roots;
  rules.shared_roots = request.shared_path_roots;
  rules.tenant_id = request.principal.tenant_id;
  return rules;
}

// The order matters: system folders are refused even when a root covers them, then a confined
// request must lie under its roots, and only then do the data folder's rules apply. Passing the
// roots does not open the data folder.
bool IngestPathAllowed(const std::filesystem::path& resolved, const IngestPathRules& rules) {
  if (IsSystemPath(resolved)) return false;
  const fs::path inbox = ResolveHostPath(rules.inbox_dir);
  if (rules.confine_to_roots) {
    const std::vector<std::string> inbox_only{rules.inbox_dir};
    // A confined request without roots falls back to the tenant's own folder inside the inbox, not
    // to the whole inbox.
    const std::vector<std::string>& roots = rules.roots.empty() ? inbox_only : rules.roots;
    if (!PathUnderTenantRoots(resolved, roots, rules.shared_roots, rules.tenant_id)) return false;
  }
  if (rules.data_dir.empty()) return true;
  const fs::path data_dir = ResolveHostPath(rules.data_dir);
  if (!IngestPathUnder(resolved, data_dir)) return true;
  // The store's files, audit logs, traces and other tenants' staged uploads
  // live in the data folder: only the inbox is open to callers, and the
  // runtime's own staged copies to its re-ingest.
  if (!rules.inbox_dir.empty() && IngestPathUnder(resolved, inbox)) return true;
  return rules.allow_staging && IngestPathUnder(resolved, data_dir / kStagingFolder);
}

}  // namespace vexa::modules::knowledge
