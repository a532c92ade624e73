// The Downloads folder and reveal: the page commands `downloads_dir` and
// `reveal_download`, and the resolver that the shell HTTP server's reveal
// route calls too.
#ifndef ONDRIK_SHELL_COMMANDS_DOWNLOADS_H_
#define ONDRIK_SHELL_COMMANDS_DOWNLOADS_H_

#include <functional>
#include <optional>
#include <string>

#include "commands/dispatch.h"
#include "ondrik/webview/expected.h"

namespace ondrik::shell {

inline constexpr const char* kDownloadsDirUnavailable = "downloads_dir_unavailable";
inline constexpr const char* kDownloadsDirMissing = "downloads_dir_missing";
inline constexpr const char* kExplorerSpawnFailed = "explorer_spawn_failed: ";

// "Downloads" in the user's profile folder: USERPROFILE, then HOME (each only
// when set to valid UTF-8), the first whose Downloads is a directory.
std::optional<std::string> default_downloads_dir();

// Whether a page's path (trimmed) names the Downloads folder rather than a
// place of its own: "", "downloads", "downloads\...", "c:\users\downloads"
// and what is under it, "/" counting as "\", ASCII case ignored.
bool IsDownloadsRelative(const std::string& trimmed_path);

// Shows a path in the file manager; the error text goes to the page.
using RevealFn = std::function<webview::Status(const std::string& path)>;

// Turns a page's (path, filename) into the file to show and reveals it (or,
// with no such file, the Downloads folder). Answers the shown path, or one
// of the error texts above.
webview::Expected<std::string> resolve_download_target(const std::optional<std::string>& path,
                                                       const std::optional<std::string>& filename,
                                                       const RevealFn& reveal);
webview::Expected<std::string> resolve_download_target(const std::optional<std::string>& path,
                                                       const std::optional<std::string>& filename);

// A regular file is shown selected in its folder; anything else is opened
// as a folder. Failure: "explorer_spawn_failed: " and the system's text.
webview::Status reveal_in_explorer(const std::string& path);

// The declarations of `downloads_dir` and `reveal_download` (name, run
// mode, arguments); their bodies come with InstallDownloadCommands.
CommandEntry DownloadsDirCommand();
CommandEntry RevealDownloadCommand();

// Puts the bodies of `downloads_dir` and `reveal_download` into the table.
void InstallDownloadCommands(CommandTable& table);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_COMMANDS_DOWNLOADS_H_
