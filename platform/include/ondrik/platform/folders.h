// The user's well-known folders and the running program's folder, as the
// system names them. The POSIX implementation is folders_posix.cc (the XDG
// base-directory and user-dirs conventions). Nothing here creates a folder.
#ifndef ONDRIK_PLATFORM_FOLDERS_H_
#define ONDRIK_PLATFORM_FOLDERS_H_

#include <optional>
#include <string>

namespace ondrik::platform {

// $HOME when it is set and not empty, else the user database's home folder;
// empty when neither gives one.
std::string HomeFolder();

// The Downloads folder: $XDG_DOWNLOAD_DIR when it is an absolute path, else
// the XDG_DOWNLOAD_DIR line of the user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, by default $HOME/.config/user-dirs.dirs)
// when it names an absolute folder other than $HOME itself, else
// $HOME/Downloads.
std::string DownloadsFolder();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::string DataHome();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
std::string CacheHome();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::string ConfigHome();

// $XDG_RUNTIME_DIR when it is an absolute path; nothing otherwise (there is
// no fallback with the same guarantees).
std::optional<std::string> RuntimeFolder();

// $TMPDIR when it is an absolute path, else /tmp.
std::string TempFolder();

// The folder holding the running program, nothing when the system does not
// say.
std::optional<std::string> ProgramFolder();

}  // namespace ondrik::platform

#endif  // ONDRIK_PLATFORM_FOLDERS_H_
