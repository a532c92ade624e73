#include "ondrik/shell/app_context.h"

#include <cstdio>

#include "ondrik/shell/grant.h"

namespace ondrik::shell {

webview::Expected<webview::RgbaImage> load_default_icon(const AssetTable& icons) {
  std::optional<std::string> png = icons.get("/32x32.png");
  if (!png) return webview::make_error("icon image 32x32.png is missing or unreadable");
  return webview::decode_image(*png, kDefaultIconSize);
}

webview::Expected<ShellContext> generate_app_context(AssetTable assets, const AssetTable& icons) {
  ShellContext context;
  auto config = make_shell_config();
  if (!config) return webview::make_error(config.error());
  context.config = std::move(config).value();
  context.assets = std::make_unique<AssetTable>(std::move(assets));

  auto icon = load_default_icon(icons);
  if (icon) {
    context.default_icon = std::move(icon).value();
  } else {
    std::fprintf(stderr,
                 "[shell] failed to load the default window icon from the application icon resource: "
                 "%s\n",
                 icon.error().c_str());
  }

  auto version = parse_semantic_version(kVersion);
  if (!version) return webview::make_error(version.error());
  context.package.version = *version;
  context.package.info.name = std::string(kProductName);
  context.package.info.version = std::string(kVersion);
  context.package.info.authors = "QUARN";
  context.package.info.description =
      std::string(kProductName) + " Desktop - web-view shell with local capability invocation";
  context.package.info.package_name = "quarn-desktop";

  auto grant = MinimalGrant::create();
  if (!grant) return webview::make_error(grant.error());
  context.authority = std::move(grant).value();
  return context;
}

webview::Context to_framework_context(ShellContext context) {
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
