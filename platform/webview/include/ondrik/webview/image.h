// Decoded images for window icons.
#ifndef ONDRIK_WEBVIEW_IMAGE_H_
#define ONDRIK_WEBVIEW_IMAGE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "ondrik/webview/expected.h"

namespace ondrik::webview {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// Decodes an encoded image (PNG and the other formats the system's image
// loader reads) into RGBA, scaled to size by size when size > 0.
Expected<RgbaImage> DecodeImage(std::string_view bytes, int size);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_IMAGE_H_
