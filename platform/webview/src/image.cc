/*
 * Decodes an image held in memory into tightly packed RGBA bytes, scaled to a square on request.
 * GdkPixbuf detects the format and decodes; the result then gets an alpha channel, is resized if
 * needed and is copied row by row into the returned image.
 */
#include "ondrik/webview/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>

namespace ondrik::webview {

// A positive size forces both sides to that length without keeping the proportions: 64 by 32 with
// size 32 gives 32 by 32. Zero or less keeps the image's own size.
Expected<RgbaImage> DecodeImage(std::string_view bytes, int size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing the loader is part of decoding: it marks the end of the data, so a truncated image may
  // fail only there.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "unreadable image";
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return MakeError(text);
  }
  // The loader owns this pixbuf, so it must not be released separately or used once the loader is
  // gone.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (decoded == nullptr) {
    g_object_unref(loader);
    return MakeError("unreadable image");
  }
  // Makes a new pixbuf even if there was an alpha channel already, which is why the loader can be
  // released next. FALSE means that no colour is turned transparent.
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (size > 0 &&
      (gdk_pixbuf_get_width(with_alpha) != size || gdk_pixbuf_get_height(with_alpha) != size)) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(with_alpha, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(with_alpha);
    with_alpha = scaled;
  }
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(with_alpha);
  image.height = gdk_pixbuf_get_height(with_alpha);
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  // The factors are widened before multiplying so that a large image does not overflow int.
  image.rgba.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
  for (int row = 0; row < image.height; ++row) {
    // Rows in the pixbuf may carry padding, so the source advances by the stride and the target by
    // width * 4. At width 3, row 2 is written at byte 24.
    std::memcpy(image.rgba.data() + static_cast<size_t>(row) * static_cast<size_t>(image.width) * 4,
                pixels + row * stride, static_cast<size_t>(image.width) * 4);
  }
  g_object_unref(with_alpha);
  return image;
}

}  // namespace ondrik::webview
