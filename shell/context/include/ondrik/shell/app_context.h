// The shell's whole start-up context, built once on the context thread and
// moved into the application builder.
#ifndef ONDRIK_SHELL_APP_CONTEXT_H_
#define ONDRIK_SHELL_APP_CONTEXT_H_

#include <memory>
#include <optional>

#include "ondrik/shell/asset_table.h"
#include "ondrik/shell/permissions.h"
#include "ondrik/shell/shell_config.h"
#include "ondrik/webview/app.h"
#include "ondrik/webview/authority.h"
#include "ondrik/webview/image.h"

namespace ondrik::shell {

struct ShellPackageInfo {
  webview::PackageInfo info;
  SemanticVersion version;
};

struct ShellContext {
  ShellConfig config;
  std::unique_ptr<AssetTable> assets;
  std::optional<webview::RgbaImage> default_icon;
  ShellPackageInfo package;
  // The PermissionCatalogue and PermissionTable, inside the authority over
  // both.
  std::unique_ptr<PermissionAuthority> authority;
};

// The standard icon size; the icon set's 32 by 32 image is used.
inline constexpr int kDefaultIconSize = 32;

// Decodes the default window icon from an icon table ("/32x32.png").
webview::Expected<webview::RgbaImage> LoadDefaultIcon(const AssetTable& icons);

// Builds the context from the UI table and the icon table. A missing or
// unreadable icon logs a warning and leaves the context without one; an
// invalid development address, version or grant pattern fails.
webview::Expected<ShellContext> generate_app_context(AssetTable assets, const AssetTable& icons);

// The program's own icon set, compiled in.
const EmbeddedTable& ShellIconTable();

// Moves the context into the form the web-view builder takes.
webview::Context ToFrameworkContext(ShellContext context);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_APP_CONTEXT_H_
