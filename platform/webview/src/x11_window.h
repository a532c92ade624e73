// The X11 side of a GTK window, kept apart: Xlib's headers define macros
// (Status, Bool, None) that clash with the layer's own names.
#ifndef ONDRIK_WEBVIEW_SRC_X11_WINDOW_H_
#define ONDRIK_WEBVIEW_SRC_X11_WINDOW_H_

#include <gdk/gdk.h>

#include <cstdint>

namespace ondrik::webview {

// The X window id, or nothing (0) when `window` is not an X11 window.
uint64_t X11WindowId(GdkWindow* window);

// Sets the GTK theme variant property ("dark" or "light") of an X11 window;
// false when `window` is not one.
bool SetX11ThemeVariant(GdkWindow* window, bool dark);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SRC_X11_WINDOW_H_
