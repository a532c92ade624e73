/*
 * Applies colours, themes and native frame settings to windows looked up by label in the `windows`
 * map. The window background goes through a CSS provider held by the window's entry, and the page
 * background goes straight to WebKit. Title bar colours are stored in the entry first, then
 * ApplyChromeCss turns them into a stylesheet. Both providers are created on first use and
 * reloaded after that. An unknown label gives an error from the methods that return a result and
 * is ignored by the void setters.
 */
#include <cstdint>
#include <cstdio>

#include "app_impl.h"
#include "x11_window.h"

namespace ondrik::webview {
// Scales components from 0..255 to GDK's 0..1: a red of 51 becomes 0.2, an alpha of 255 becomes
// 1.0.
GdkRGBA ToGdk(Rgba colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

// An empty `theme` goes back to `initial_prefer_dark` instead of forcing the light variant.
void App::Impl::SetWindowTheme(const std::string& label, std::optional<Theme> theme) {
  if (!HasWindow(label)) return;
  // GTK 3 has no per-window theme: the preference is application-wide, which
  // with one window comes to the same.
  gboolean dark = theme ? *theme == Theme::kDark : initial_prefer_dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void App::Impl::SetWindowBackground(const std::string& label, Rgba colour) {
  // The page is painted only when the window was found, so an unknown label changes nothing.
  if (SetWindowBackgroundColour(label, colour)) (void)SetWebviewBackgroundColour(label, colour);
}

Status App::Impl::SetWindowBackgroundColour(const std::string& label, Rgba colour) {
  auto it = windows.find(label);
  if (it == windows.end()) return MakeError("window not found: " + label);
  WindowEntry& entry = *it->second;
  if (entry.background_css == nullptr) {
    entry.background_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(entry.window),
                                   GTK_STYLE_PROVIDER(entry.background_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // An alpha of 128 is written as 0.502. Loading replaces the provider's earlier rules, so
  // repeated calls do not pile up.
  gchar* css = g_strdup_printf("window { background-color: rgba(%u,%u,%u,%.3f); }", colour.red,
                               colour.green, colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(entry.background_css, css, -1, nullptr);
  g_free(css);
  return OkStatus();
}

Status App::Impl::SetWebviewBackgroundColour(const std::string& label, Rgba colour) {
  auto it = windows.find(label);
  if (it == windows.end()) return MakeError("window not found: " + label);
  GdkRGBA rgba = ToGdk(colour);
  webkit_web_view_set_background_color(it->second->view, &rgba);
  return OkStatus();
}

Status App::Impl::SetChromeTheme(const std::string& label, std::optional<Theme> theme) {
  if (!HasWindow(label)) return MakeError("window not found: " + label);
  SetWindowTheme(label, theme);
  return OkStatus();
}

Expected<NativeWindow> App::Impl::NativeHandle(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return MakeError("window not found: " + label);
  GdkWindow* native = gtk_widget_get_window(it->second->window);
  // GTK creates the GDK window on realization, so a window that has not been shown yet may have no
  // handle.
  if (native == nullptr || !gtk_widget_get_realized(it->second->window)) {
    return MakeError("window has no native handle: " + label);
  }
  // Without an X11 id, as on Wayland, the GdkWindow's address serves as the id. It means something
  // only inside this process and while the window stays realized.
  uint64_t id = X11WindowId(native);
  if (id == 0) id = reinterpret_cast<uintptr_t>(native);
  return NativeWindow{label, id};
}

Status App::Impl::SetFrameAttribute(const NativeWindow& window, FrameAttribute attribute,
                                    uint32_t value) {
  auto it = windows.find(window.label);
  if (it == windows.end()) return MakeError("window not found: " + window.label);
  WindowEntry& entry = *it->second;
  switch (attribute) {
    case FrameAttribute::kDarkMode: {
      // The dark variant is a property of the X11 window, not a CSS rule, so this case returns
      // without rebuilding the stylesheet and fails on other backends.
      if (!SetX11ThemeVariant(gtk_widget_get_window(entry.window), value != 0)) {
        return MakeError("no X11 window: " + window.label);
      }
      return OkStatus();
    }
    case FrameAttribute::kCaptionColour:
      entry.caption = FromColourRef(value);
      break;
    case FrameAttribute::kBorderColour:
      entry.border = FromColourRef(value);
      break;
    case FrameAttribute::kTextColour:
      entry.text = FromColourRef(value);
      break;
    default:
      return MakeError("unknown frame attribute: " + std::to_string(static_cast<int>(attribute)));
  }
  ApplyChromeCss(entry);
  return OkStatus();
}

Status App::Impl::RedrawFrame(const NativeWindow& window) {
  auto it = windows.find(window.label);
  if (it == windows.end()) return MakeError("window not found: " + window.label);
  // This only schedules a repaint; the drawing happens later, in the main loop.
  gtk_widget_queue_draw(it->second->window);
  return OkStatus();
}

namespace {

std::string CssColour(Rgba c) {
  // With components up to 255 the longest text is rgba(255,255,255,1.000), 23 characters, which
  // fits with its terminator.
  char text[40];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3f)", c.red, c.green, c.blue, c.alpha / 255.0);
  return text;
}

}  // namespace

// Rebuilds the whole sheet from the colours stored in the entry, because loading discards the
// previous rules: setting the text colour after the caption colour must emit both. A colour that
// was never set adds no rule, so the GTK theme keeps deciding it.
void App::Impl::ApplyChromeCss(WindowEntry& entry) {
  // The selector must match the widget name that CreateWindow gives the window.
  const std::string self = "window#ondrik-window-" + entry.config.label;
  std::string css;
  if (entry.caption) {
    css += self + " headerbar, " + self +
           " .titlebar { background-image: none; background-color: " + CssColour(*entry.caption) +
           "; box-shadow: none; }\n";
  }
  if (entry.border) {
    css += self + " headerbar, " + self + " .titlebar { border-color: " + CssColour(*entry.border) +
           "; }\n";
    css += self + " decoration { border-color: " + CssColour(*entry.border) + "; }\n";
  }
  if (entry.text) {
    css += self + " headerbar .title, " + self + " headerbar .subtitle, " + self +
           " headerbar button { color: " + CssColour(*entry.text) + "; }\n";
  }
  if (entry.chrome_css == nullptr) {
    // Rules for a window's descendants need a provider for the screen; the
    // widget name keeps them to this window.
    entry.chrome_css = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(entry.chrome_css),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);
  }
  gtk_css_provider_load_from_data(entry.chrome_css, css.c_str(), -1, nullptr);
}
}  // namespace ondrik::webview
