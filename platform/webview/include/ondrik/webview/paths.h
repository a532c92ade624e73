// Well-known folders as the layer resolves them on Linux.
#ifndef ONDRIK_WEBVIEW_PATHS_H_
#define ONDRIK_WEBVIEW_PATHS_H_

#include <optional>
#include <string>
#include <string_view>

#include "ondrik/webview/services.h"

namespace ondrik::webview {

// $HOME, else the password database's home folder.
std::string HomeFolder();
// XDG_DOWNLOAD_DIR when it is set to an absolute path, else $HOME/Downloads.
std::string DownloadFolder();
// The folder holding the running program.
std::optional<std::string> ProgramFolder();
// <program folder>/../share/<name>, normalised, when that folder exists.
std::optional<std::string> ResourceFolder(std::string_view name);

KnownFolders LocateKnownFolders(std::string_view resource_name);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_PATHS_H_
