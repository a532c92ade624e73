/*
 * Assembles the shell's start-up state and then hands it to the web-view layer.
 * generate_app_context fills a ShellContext step by step and returns at the first error, except
 * that an icon failure is only logged. ToFrameworkContext consumes the result, moving out the
 * asset table, icon and authority and copying the plain settings.
 */
#include "ondrik/shell/app_context.h"

#include <cstdio>

#include "ondrik/shell/permissions.h"

namespace ondrik::shell {

webview::Expected<webview::RgbaImage> LoadDefaultIcon(const AssetTable& icons) {
  std::optional<std::string> png = icons.Get("/32x32.png");
  // Get() gives nullopt both for an absent path and for a stream that does not decode, so one
  // message covers both. Image decoding errors come from the next line instead.
  if (!png) return webview::MakeError("icon image 32x32.png is missing or unreadable");
  return webview::DecodeImage(*png, kDefaultIconSize);
}

webview::Expected<ShellContext> generate_app_context(AssetTable assets, const AssetTable& icons) {
  ShellContext context;
  auto config = MakeShellConfig();
  if (!config) return webview::MakeError(config.ErrorText());
  context.config = std::move(config).Value();
  // Moving the table is cheap: its map holds views of static streams, so no file data is copied.
  context.assets = std::make_unique<AssetTable>(std::move(assets));

  auto icon = LoadDefaultIcon(icons);
  if (icon) {
    context.default_icon = std::move(icon).Value();
  } else {
    std::fprintf(
        stderr,
        "[shell] failed to load the default window icon from the application icon resource: "
        "%s\n",
        icon.ErrorText().c_str());
  }

  // "0.1.0" becomes 0, 1, 0 in package.version, while package.info keeps the text.
  // ToFrameworkContext passes on only the text.
  auto version = ParseSemanticVersion(kVersion);
  if (!version) return webview::MakeError(version.ErrorText());
  context.package.version = *version;
  context.package.info.name = std::string(kProductName);
  context.package.info.version = std::string(kVersion);
  context.package.info.authors = "QUARN";
  context.package.info.description =
      std::string(kProductName) + " Desktop - web-view shell with local capability invocation";
  context.package.info.package_name = "quarn-desktop";

  // The permission catalogue and the main window's table over it, held by
  // the authority that checks every page call.
  auto authority = BuildPermissionAuthority();
  if (!authority) return webview::MakeError(authority.ErrorText());
  context.authority = std::move(authority).Value();
  return context;
}

// Taken by value because the context owns unique_ptr members and cannot be copied; callers must
// std::move it in.
webview::Context ToFrameworkContext(ShellContext context) {
  webview::Context out;
  out.identifier = context.config.identifier;
  out.product_name = context.config.product_name;
  out.version = context.config.version;
  out.windows = context.config.windows;
  out.assets = std::move(context.assets);
  out.authority = std::move(context.authority);
  out.default_icon = std::move(context.default_icon);
  out.package = context.package.info;
  out.plugin_settings = context.config.plugins;
  out.resource_folder_name = std::string(kResourceFolderName);
  return out;
}

}  // namespace ondrik::shell
