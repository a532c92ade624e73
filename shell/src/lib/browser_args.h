// The browser-argument environment variable, merged with the shell's switches.
#ifndef ONDRIK_SHELL_LIB_BROWSER_ARGS_H_
#define ONDRIK_SHELL_LIB_BROWSER_ARGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "ondrik/webview/expected.h"

namespace ondrik::shell {

inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// The value the variable must hold, given its current raw bytes:
//   unset, or not valid UTF-8      -> `text`
//   contains the marker anywhere   -> unchanged
//   anything else (empty included) -> current + " " + `text`
std::string MergeBrowserArgs(const std::optional<std::string>& current, std::string_view text);

// Strict UTF-8 check: no overlong forms, surrogates or values past U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// Reads the variable, merges the shell's switches and sets it.
webview::Status PrepareBrowserArgs();

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_LIB_BROWSER_ARGS_H_
