// The folders the web-view layer hands to the application, resolved through
// the platform layer's well-known folders.
#ifndef ONDRIK_WEBVIEW_PATHS_H_
#define ONDRIK_WEBVIEW_PATHS_H_

#include <optional>
#include <string>
#include <string_view>

#include "ondrik/webview/services.h"

namespace ondrik::webview {

// <program folder>/../share/<name>, normalised, when that folder exists.
std::optional<std::string> ResourceFolder(std::string_view name);

// Home, Downloads and the resource folder <name>.
KnownFolders LocateKnownFolders(std::string_view resource_name);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_PATHS_H_
