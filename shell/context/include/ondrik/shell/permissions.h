// The page permission model: the catalogue of the application's and the
// web-view services' permissions with their default sets, the main window's
// resolved grant built over it, and the command authority that checks every
// page call against that grant.
#ifndef ONDRIK_SHELL_PERMISSIONS_H_
#define ONDRIK_SHELL_PERMISSIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/webview/authority.h"
#include "ondrik/webview/expected.h"

namespace ondrik::shell {

// Manifest keys.
inline constexpr std::string_view kAppManifestKey = "shell";
inline constexpr std::string_view kCoreManifestKey = "core";

// One operation a service offers to pages; its allow and deny permissions
// follow from its name.
struct ServiceOperation {
  std::string_view name;  // "<service>.<operation>"
  bool in_default;        // a member of the service's default set
};

// The services a page can reach, with their operations in one constant
// table each.
struct ServiceSpec {
  std::string_view key;
  std::span<const ServiceOperation> operations;
  // When not empty: the default set's members in this order instead of the
  // operations' order.
  std::span<const std::string_view> default_order;
};
std::span<const ServiceSpec> ServiceSpecs();

struct PagePermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint32_t> version;
};

struct PagePermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the same manifest, or "<key>:<identifier>".
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PagePermissionSet> default_set;
  std::map<std::string, PagePermission, std::less<>> permissions;
  std::map<std::string, PagePermissionSet, std::less<>> named_sets;
  std::optional<nlohmann::json> scope_schema;

  const PagePermission* Permission(std::string_view identifier) const;
  // "default" names the default set.
  const PagePermissionSet* Set(std::string_view identifier) const;
};

// What an identifier stands for: its permissions in expansion order, with
// the manifest key each came from.
struct Expansion {
  std::vector<std::pair<std::string, const PagePermission*>> permissions;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // Scope entries of permissions that allow no command, by manifest key.
  std::map<std::string, std::vector<nlohmann::json>> service_scopes;
};

class PermissionCatalogue {
 public:
  std::map<std::string, PermissionManifest, std::less<>> manifests;

  const PermissionManifest* Manifest(std::string_view key) const;
  // Fails for a key or an identifier the catalogue does not hold.
  webview::Expected<Expansion> Expand(std::string_view key, std::string_view identifier) const;
};

// The fourteen manifests.
PermissionCatalogue BuildPermissionCatalogue();

struct GrantOrigin {
  bool local = false;
  std::optional<webview::UrlPattern> pattern;  // remote only
};

struct GrantEntry {
  std::optional<uint64_t> scope_number;
  std::vector<std::string> window_patterns;   // fnmatch globs
  std::vector<std::string> webview_patterns;  // fnmatch globs
  GrantOrigin origin;
};

struct GrantScope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

struct PermissionTable {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope, std::less<>> service_scopes;
  bool has_app_permissions = false;
};

// The origin contexts of the main window's grant, in order ("local" first).
std::span<const std::string_view> GrantOriginTexts();

// The main window's grant resolved over the catalogue. Fails when an
// identifier it names is not in the catalogue or a pattern does not parse.
webview::Expected<PermissionTable> BuildMainWindowTable(const PermissionCatalogue& catalogue);

// The command authority over the catalogue and the table.
class PermissionAuthority : public webview::CommandAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, PermissionTable table)
      : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

  std::optional<webview::Admission> Check(const webview::CallSite& site) const override;

  const PermissionCatalogue& Catalogue() const { return catalogue_; }
  const PermissionTable& Table() const { return table_; }

 private:
  PermissionCatalogue catalogue_;
  PermissionTable table_;
};

// Catalogue, table and authority, as the application context builds them.
webview::Expected<std::unique_ptr<PermissionAuthority>> BuildPermissionAuthority();

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_PERMISSIONS_H_
