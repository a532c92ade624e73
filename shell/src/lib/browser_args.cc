#include "lib/browser_args.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ondrik/shell/shell_config.h"

namespace ondrik::shell {

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string MergeBrowserArgs(const std::optional<std::string>& current, std::string_view text) {
  if (!current || !IsValidUtf8(*current)) return std::string(text);
  if (current->find(kBrowserArgsMarker) != std::string::npos) return *current;
  return *current + " " + std::string(text);
}

webview::Status PrepareBrowserArgs() {
  const char* raw = std::getenv(kBrowserArgsVariable);
  std::optional<std::string> current;
  if (raw != nullptr) current = raw;
  std::string merged = MergeBrowserArgs(current, Webview2ArgumentsText());
  if (current && *current == merged) return webview::OkStatus();
  if (setenv(kBrowserArgsVariable, merged.c_str(), 1) != 0) {
    return webview::MakeError(std::strerror(errno));
  }
  return webview::OkStatus();
}

}  // namespace ondrik::shell
