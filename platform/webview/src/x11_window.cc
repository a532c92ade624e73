/*
 * Wraps two GDK X11 calls so that a null window or another backend gives 0 or false.
 */
#include "x11_window.h"

#include <gdk/gdkx.h>

namespace ondrik::webview {

uint64_t X11WindowId(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return static_cast<uint64_t>(GDK_WINDOW_XID(window));
}

bool SetX11ThemeVariant(GdkWindow* window, bool dark) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
  // The GDK function takes a non-const char pointer, which a string literal cannot provide.
  char variant_dark[] = "dark";
  char variant_light[] = "light";
  gdk_x11_window_set_theme_variant(window, dark ? variant_dark : variant_light);
  return true;
}

}  // namespace ondrik::webview
