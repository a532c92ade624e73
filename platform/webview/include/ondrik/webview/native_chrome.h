// The native parts of a window that a page's colour theme reaches: the
// window theme, the frame (title bar, border, title text) and the window and
// web-view backgrounds. The application implements it over its GTK windows;
// tests implement it with a recorder.
#ifndef ONDRIK_WEBVIEW_NATIVE_CHROME_H_
#define ONDRIK_WEBVIEW_NATIVE_CHROME_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ondrik/webview/expected.h"
#include "ondrik/webview/services.h"

namespace ondrik::webview {

// Frame attributes by the numbers the desktop's window manager API gives
// them; colour values are 0x00BBGGRR.
enum class FrameAttribute : int {
  kDarkMode = 20,       // 1 dark, 0 light: the theme variant of the frame
  kBorderColour = 34,   // the frame's border
  kCaptionColour = 35,  // the title bar's background
  kTextColour = 36,     // the title text
};

// A realised window: its label and the system's window id.
struct NativeWindow {
  std::string label;
  uint64_t id = 0;
};

class NativeChrome {
 public:
  virtual ~NativeChrome() = default;
  // The framework's window theme (nullopt: follow the system).
  virtual Status SetChromeTheme(const std::string& label, std::optional<Theme> theme) = 0;
  // Fails with "window not found: LABEL", or "window has no native handle:
  // LABEL" while the window is not realised.
  virtual Expected<NativeWindow> NativeHandle(const std::string& label) = 0;
  virtual Status SetFrameAttribute(const NativeWindow& window, FrameAttribute attribute,
                                   uint32_t value) = 0;
  // Redraws the frame with the attributes set so far.
  virtual Status RedrawFrame(const NativeWindow& window) = 0;
  // The window's own background colour; fails for an unknown window.
  virtual Status SetWindowBackgroundColour(const std::string& label, Rgba colour) = 0;
  // The web view's background colour (behind the page); fails likewise.
  virtual Status SetWebviewBackgroundColour(const std::string& label, Rgba colour) = 0;
};

// A 0x00BBGGRR value as an opaque colour.
inline Rgba FromColourRef(uint32_t value) {
  return Rgba{static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
              static_cast<uint8_t>((value >> 16) & 0xFF), 255};
}

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_NATIVE_CHROME_H_
