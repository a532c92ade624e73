// The page command `set_shell_chrome`: the native parts of the calling
// window (theme, title bar, border, title text, window and web-view
// background) follow the page's light or dark theme.
#ifndef ONDRIK_SHELL_COMMANDS_SHELL_CHROME_H_
#define ONDRIK_SHELL_COMMANDS_SHELL_CHROME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.h"
#include "ondrik/webview/native_chrome.h"

namespace ondrik::shell {

struct ChromeAppearance {
  webview::Theme theme;
  uint32_t dark_mode;  // 32-bit BOOL
  uint32_t caption;    // 0x00BBGGRR
  uint32_t border;
  uint32_t text;
  webview::Rgba background;
};

// Dark exactly when `theme` is "dark" in any ASCII letter case.
const ChromeAppearance& AppearanceFor(std::string_view theme);

// The command's steps in order: the window theme (failure ignored), the
// native handle (its failure is the answer, and nothing more happens), the
// four frame attributes and the redraw (results ignored), the window
// background and, only when that was accepted, the web view's. Answers null.
webview::Expected<nlohmann::json> SetShellChrome(webview::NativeChrome& chrome,
                                                 const std::string& window, std::string_view theme);

// Puts the body of `set_shell_chrome` into the table; `chrome` outlives it.
// The declaration of `set_shell_chrome` (name, run mode, arguments); its
// body comes with InstallChromeCommand.
CommandEntry ShellChromeCommand();

void InstallChromeCommand(CommandTable& table, webview::NativeChrome& chrome);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_SHELL_CHROME_H_
