/*
 * Assembles the settings the desktop shell is described by. MakeShellConfig joins product
 * constants, the main window and the plugin settings into one ShellConfig, and returns an error
 * instead if the development address does not parse. The window carries the script from
 * PortsPageScript, which tells the page about ports that differ from the defaults.
 * ParseSemanticVersion and Webview2ArgumentsText stand apart from that path.
 */
#include "ondrik/shell/shell_config.h"

#include <glib.h>

#include <charconv>

#include "ondrik/platform/fixed_ports.h"

#ifndef ONDRIK_APP_IDENTIFIER
// A definition passed in by the build takes precedence; it must be something a std::string can be
// made from, such as a quoted literal.
#define ONDRIK_APP_IDENTIFIER "com.example.desktop"
#endif
#ifndef ONDRIK_COMPANY_DOMAIN
#define ONDRIK_COMPANY_DOMAIN "example.com"
#endif

namespace ondrik::shell {

std::string AppIdentifier() { return ONDRIK_APP_IDENTIFIER; }
std::string CompanyDomain() { return ONDRIK_COMPANY_DOMAIN; }

std::string Webview2ArgumentsText() {
  // The bypass list ends in "*." so that the domain completes the wildcard: the fallback gives
  // "*.example.com". The space opening the next literal keeps the switches apart.
  return "--proxy-server=direct:// "
         "--proxy-bypass-list=<-loopback>;127.0.0.1;localhost;*.local;*." +
         CompanyDomain() +
         " --host-resolver-rules=MAP localhost 127.0.0.1"
         " --disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessForWorkers,"
         "PrivateNetworkAccessForWorkersWarningOnly,LocalNetworkAccessChecks";
}

// Takes exactly three dot-separated numbers: "1.2.3" gives {1, 2, 3}, while "", "1.2" and
// "1.2.3-beta" are errors.
webview::Expected<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.')
        return webview::MakeError("invalid version: " + std::string(text));
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    // from_chars accepts a minus sign, so negatives are refused here; a number too large for int
    // arrives as an error code.
    if (ec != std::errc() || next == at || parts[i] < 0) {
      return webview::MakeError("invalid version: " + std::string(text));
    }
    at = next;
  }
  if (at != end) return webview::MakeError("invalid version: " + std::string(text));
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

std::string PortsPageScript() {
  using platform::FixedPort;
  const int shell = platform::EffectivePort(FixedPort::kShellHttp);
  const int console = platform::EffectivePort(FixedPort::kConsole);
  const int worker = platform::EffectivePort(FixedPort::kWorker);
  // One changed port is enough to publish all three; with none changed the script is empty.
  if (shell == platform::kShellHttpPort && console == platform::kConsolePort &&
      worker == platform::kWorkerPort) {
    return {};
  }
  return "Object.defineProperty(window, '__ONDRIK_PORTS__', {value: Object.freeze({shell: " +
         std::to_string(shell) + ", console: " + std::to_string(console) +
         ", worker: " + std::to_string(worker) +
         "}), writable: false, enumerable: false, configurable: false});";
}

webview::WindowConfig MainWindowConfig() {
  webview::WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.title = std::string(kProductName);
  window.page = "index.html";
  window.width = 1180;
  window.height = 780;
  window.min_width = 900;
  window.min_height = 600;
  window.resizable = true;
  window.visible = true;
  window.focus = true;
  window.background = webview::Rgba{255, 255, 255, 255};
  window.devtools = false;
  window.page_script = PortsPageScript();
  return window;
}

webview::Expected<ShellConfig> MakeShellConfig() {
  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = AppIdentifier();
  config.windows.push_back(MainWindowConfig());
  if (!g_uri_is_valid(std::string(kDevelopmentUrl).c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return webview::MakeError("invalid development address: " + std::string(kDevelopmentUrl));
  }
  config.development_url = std::string(kDevelopmentUrl);
  config.built_ui_folder = "../dist";
  config.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                            "icons/icon.icns", "icons/icon.ico"};
  nlohmann::json schemes = nlohmann::json::array({"sorvi", "quarn"});
  // The double braces make an object; single ones would give a two-element array. The finished
  // nesting is deep-link, desktop, schemes, then the list.
  nlohmann::json with_schemes = {{"schemes", schemes}};
  nlohmann::json desktop = {{"desktop", with_schemes}};
  config.plugins = {{"deep-link", desktop}};
  return config;
}

}  // namespace ondrik::shell
