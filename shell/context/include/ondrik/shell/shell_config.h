// The shell's compiled-in configuration: identity, the one window, the
// browser arguments, UI locations, packaging icons and plug-in settings.
#ifndef ONDRIK_SHELL_SHELL_CONFIG_H_
#define ONDRIK_SHELL_SHELL_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondrik/webview/app.h"
#include "ondrik/webview/expected.h"

namespace ondrik::shell {

inline constexpr std::string_view kProductName = "Ondrik";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:1425/";
// Folder for files installed beside the program: <bin>/../share/<this>.
inline constexpr std::string_view kResourceFolderName = "quarn_desktop";

// The marker whose presence in an existing browser-argument value means the
// value already carries the shell's switches.
inline constexpr std::string_view kBrowserArgsMarker = "BlockInsecurePrivateNetworkRequests";

// The deployment settings, fixed when the program is built.
std::string AppIdentifier();
std::string CompanyDomain();

// The web view's browser arguments: four switches joined by single spaces;
// the proxy bypass list ends with "*." and the company domain.
std::string Webview2ArgumentsText();

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<webview::WindowConfig> windows;
  std::string development_url;
  std::string built_ui_folder;
  std::vector<std::string> packaging_icons;
  nlohmann::json plugins;                              // {"deep-link": {...}}
  std::optional<std::string> content_security_policy;  // none: no policy header
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
// "MAJOR.MINOR.PATCH" with decimal numbers and nothing else.
webview::Expected<SemanticVersion> ParseSemanticVersion(std::string_view text);

// The main window's page script: where a build that honours
// ONDRIK_TEST_PORTS has moved a port, it defines the read-only global
// window.__ONDRIK_PORTS__ = {shell, console, worker} (the ports in effect),
// from which the UI pages take the console's origin. Empty when all three
// ports are the fixed ones, as in every build that does not honour it.
std::string PortsPageScript();

webview::WindowConfig MainWindowConfig();
webview::Expected<ShellConfig> MakeShellConfig();

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_SHELL_CONFIG_H_
