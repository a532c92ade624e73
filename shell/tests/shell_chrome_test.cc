// `set_shell_chrome` against a recorder of the native calls: which theme
// texts give dark, the order of the steps, and the two places where a
// failure stops what follows.
#include "commands/shell_chrome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrik::shell {
namespace {

using webview::FrameAttribute;
using webview::NativeWindow;
using webview::Rgba;

// Writes the four channels in decimal, so opaque black reads 0,0,0,255 in the recorded lines.
std::string RgbaText(Rgba c) {
  return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) +
         "," + std::to_string(c.alpha);
}

// Each call adds one line to the shared list before it decides on its answer, so refused calls are
// recorded too. The two switches turn the native handle and the window background into failures.
class RecordingChrome : public webview::NativeChrome {
 public:
  webview::Status SetChromeTheme(const std::string& label,
                                 std::optional<webview::Theme> theme) override {
    calls.push_back("theme " + label + " " +
                    (!theme                            ? "system"
                     : *theme == webview::Theme::kDark ? "dark"
                                                       : "light"));
    return webview::MakeError("theme refused");  // ignored by the command
  }
  webview::Expected<NativeWindow> NativeHandle(const std::string& label) override {
    calls.push_back("handle " + label);
    if (!realised) return webview::MakeError("window has no native handle: " + label);
    // The number 77 appears in the later attribute and redraw lines, which shows that they use the
    // handle returned here and not the window label.
    return NativeWindow{label, 77};
  }
  webview::Status SetFrameAttribute(const NativeWindow& window, FrameAttribute attribute,
                                    uint32_t value) override {
    char hex[16];
    // At least six digits, padded with zeros. A full 32-bit value needs 0x, eight digits and the
    // end mark, 11 characters in all, which fits the buffer of 16.
    std::snprintf(hex, sizeof hex, "0x%06X", value);
    calls.push_back("attribute " + std::to_string(window.id) + " " +
                    std::to_string(static_cast<int>(attribute)) + " " + hex);
    return webview::MakeError("attribute refused");  // ignored too
  }
  webview::Status RedrawFrame(const NativeWindow& window) override {
    calls.push_back("redraw " + std::to_string(window.id));
    return webview::OkStatus();
  }
  webview::Status SetWindowBackgroundColour(const std::string& label, Rgba colour) override {
    calls.push_back("window background " + label + " " + RgbaText(colour));
    if (!accept_background) return webview::MakeError("window not found: " + label);
    return webview::OkStatus();
  }
  webview::Status SetWebviewBackgroundColour(const std::string& label, Rgba colour) override {
    calls.push_back("webview background " + label + " " + RgbaText(colour));
    return webview::OkStatus();
  }

  bool realised = true;
  bool accept_background = true;
  std::vector<std::string> calls;
};

// The complete sequence for dark. In an attribute line the numbers are the window id, the
// attribute's enum value and the value set. Since the recorder refuses the theme and every
// attribute, reaching the last line also proves that those refusals don't stop the command.
const std::vector<std::string> kDarkCalls = {
    "theme main dark",
    "handle main",
    "attribute 77 20 0x000001",
    "attribute 77 35 0x000000",
    "attribute 77 34 0x000000",
    "attribute 77 36 0xECECEC",
    "redraw 77",
    "window background main 0,0,0,255",
    "webview background main 0,0,0,255",
};
// The same nine steps in the same order; only the theme word and the values differ.
const std::vector<std::string> kLightCalls = {
    "theme main light",
    "handle main",
    "attribute 77 20 0x000000",
    "attribute 77 35 0xFFFFFF",
    "attribute 77 34 0xFFFFFF",
    "attribute 77 36 0x0D0D0D",
    "redraw 77",
    "window background main 255,255,255,255",
    "webview background main 255,255,255,255",
};

TEST(ShellChrome, ThemeTextsAndTheStepsInOrder) {
  // Dark needs the whole word in any letter case. Nothing is trimmed, so a leading space gives
  // light, as do an empty text, a longer word and even "system".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dark", true},    {"DARK", true},    {"Dark", true}, {"light", false},
      {"system", false}, {"darker", false}, {"", false},    {" dark", false},
  };
  for (const auto& [theme, dark] : cases) {
    RecordingChrome chrome;
    auto answer = SetShellChrome(chrome, "main", theme);
    ASSERT_TRUE(answer) << theme;
    // Success carries no data: the answer is a JSON null.
    EXPECT_EQ(*answer, nlohmann::json(nullptr));
    EXPECT_EQ(chrome.calls, dark ? kDarkCalls : kLightCalls) << "theme \"" << theme << "\"";
  }
}

// The theme was already requested when the handle is asked for, so it stays in the record. After
// that the handle's error text is returned unchanged and no attribute, redraw or background call
// follows.
TEST(ShellChrome, WindowWithoutNativeHandleAnswersTheErrorAndDoesNothingMore) {
  RecordingChrome chrome;
  chrome.realised = false;
  auto answer = SetShellChrome(chrome, "main", "dark");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.ErrorText(), "window has no native handle: main");
  EXPECT_EQ(chrome.calls, (std::vector<std::string>{"theme main dark", "handle main"}));
}

// The command still succeeds here, unlike with a failed handle. The refused call itself is
// recorded, so the first eight of the nine light steps are expected and just the webview
// background is left out.
TEST(ShellChrome, RefusedWindowBackgroundLeavesTheWebviewAlone) {
  RecordingChrome chrome;
  chrome.accept_background = false;
  ASSERT_TRUE(SetShellChrome(chrome, "main", "light"));
  EXPECT_EQ(chrome.calls, std::vector<std::string>(kLightCalls.begin(), kLightCalls.end() - 1));
}

// The second call repeats all nine steps without skipping any that might seem unchanged, so 18
// lines are expected and no dark value is left standing.
TEST(ShellChrome, SecondCallWinsInEveryItem) {
  RecordingChrome chrome;
  CommandTable table = ShellCommandTable();
  InstallChromeCommand(table, chrome);
  const CommandEntry* entry = table.Find("set_shell_chrome");
  ASSERT_TRUE(entry->body(CommandArgs{{"window", "theme"}, {"main", "dark"}}));
  ASSERT_TRUE(entry->body(CommandArgs{{"window", "theme"}, {"main", "light"}}));
  std::vector<std::string> both = kDarkCalls;
  both.insert(both.end(), kLightCalls.begin(), kLightCalls.end());
  EXPECT_EQ(chrome.calls, both);
}

}  // namespace
}  // namespace ondrik::shell
