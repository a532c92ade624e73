/*
 * Maps a page theme name to one of two fixed sets of native colours and applies that set to one
 * window. InstallChromeCommand binds the command to a NativeChrome; at call time the body passes
 * the window and theme arguments to SetShellChrome, which picks the set through AppearanceFor. Of
 * the native calls, only the handle lookup can turn the answer into an error.
 */
#include "commands/shell_chrome.h"

namespace ondrik::shell {
namespace {

// Caption, border and text have three equal bytes in both sets, so the blue-first byte order shows
// only once a tinted colour is used.
const ChromeAppearance kDark{webview::Theme::kDark, 1, 0x000000, 0x000000, 0xECECEC,
                             {0, 0, 0, 255}};
const ChromeAppearance kLight{webview::Theme::kLight, 0, 0xFFFFFF, 0xFFFFFF, 0x0D0D0D,
                              {255, 255, 255, 255}};

// Folds only `a`; `b` must already be lower case, so "DARK" equals "dark" but nothing equals
// "Dark" passed as `b`.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

// Anything but "dark" gives light, the empty string included. The reference is to a constant that
// lives as long as the program.
const ChromeAppearance& AppearanceFor(std::string_view theme) {
  return EqualsIgnoringAsciiCase(theme, "dark") ? kDark : kLight;
}

webview::Expected<nlohmann::json> SetShellChrome(webview::NativeChrome& chrome,
                                                 const std::string& window,
                                                 std::string_view theme) {
  const ChromeAppearance& look = AppearanceFor(theme);
  (void)chrome.SetChromeTheme(window, look.theme);
  webview::Expected<webview::NativeWindow> handle = chrome.NativeHandle(window);
  if (!handle) return webview::MakeError(handle.ErrorText());
  using webview::FrameAttribute;
  (void)chrome.SetFrameAttribute(*handle, FrameAttribute::kDarkMode, look.dark_mode);
  (void)chrome.SetFrameAttribute(*handle, FrameAttribute::kCaptionColour, look.caption);
  (void)chrome.SetFrameAttribute(*handle, FrameAttribute::kBorderColour, look.border);
  (void)chrome.SetFrameAttribute(*handle, FrameAttribute::kTextColour, look.text);
  (void)chrome.RedrawFrame(*handle);
  if (chrome.SetWindowBackgroundColour(window, look.background)) {
    (void)chrome.SetWebviewBackgroundColour(window, look.background);
  }
  return nlohmann::json(nullptr);
}

namespace {

// Shared by the declaration and the body, so both use the same argument names.
constexpr const char* kWindowArg = "window";
constexpr const char* kThemeArg = "theme";

}  // namespace

CommandEntry ShellChromeCommand() {
  return {"set_shell_chrome",
          RunMode::kSync,
          {{kWindowArg, ArgKind::kWindow}, {kThemeArg, ArgKind::kString}},
          nullptr};
}

void InstallChromeCommand(CommandTable& table, webview::NativeChrome& chrome) {
  table.SetBody(ShellChromeCommand().name,
                [&chrome](const CommandArgs& args) -> webview::Expected<nlohmann::json> {
                  return SetShellChrome(chrome, args.Text(kWindowArg), args.Text(kThemeArg));
                });
}

}  // namespace ondrik::shell
