/*
 * Builds the variable's new value from a copy of the old one and writes it back only if it
 * changed. The marker makes a second pass leave a marked value alone.
 */
#include "lib/browser_args.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ondrik/platform/utf8.h"
#include "ondrik/shell/shell_config.h"

namespace ondrik::shell {

bool IsValidUtf8(std::string_view bytes) { return utf8::IsValid(bytes); }

std::string MergeBrowserArgs(const std::optional<std::string>& current, std::string_view text) {
  if (!current || !IsValidUtf8(*current)) return std::string(text);
  if (current->find(kBrowserArgsMarker) != std::string::npos) return *current;
  return *current + " " + std::string(text);
}

webview::Status PrepareBrowserArgs() {
  const char* raw = std::getenv(kBrowserArgsVariable);
  std::optional<std::string> current;
  // Copies the bytes, because setenv may invalidate the pointer getenv returned.
  if (raw != nullptr) current = raw;
  std::string merged = MergeBrowserArgs(current, Webview2ArgumentsText());
  // An unset variable is written even when the merged text is empty.
  if (current && *current == merged) return webview::OkStatus();
  if (setenv(kBrowserArgsVariable, merged.c_str(), 1) != 0) {
    return webview::MakeError(std::strerror(errno));
  }
  return webview::OkStatus();
}

}  // namespace ondrik::shell
