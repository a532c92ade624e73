// Handing things to the desktop: a folder or an address to the default
// application (xdg-open), a file to the file manager, shown selected in its
// folder (the FileManager1 D-Bus service through gdbus).
//
// Programs start with an argument list (no shell), in a session of their own
// with their standard streams on /dev/null. Each call returns once the
// program has started; a detached thread waits for it and reaps it.
#ifndef ONDRIK_WEBVIEW_DESKTOP_OPEN_H_
#define ONDRIK_WEBVIEW_DESKTOP_OPEN_H_

#include <functional>
#include <string>
#include <vector>

#include "ondrik/platform/process.h"
#include "ondrik/webview/expected.h"

namespace ondrik::webview {

// Starts argv detached; `on_exit`, when given, runs on the waiting thread
// with the program's exit status. Failure: the system's text for the start
// error ("No such file or directory" for a missing program).
Status SpawnDetached(std::vector<std::string> argv,
                     std::function<void(const platform::ExitStatus&)> on_exit = nullptr);

// The file: address of an absolute path, as FileManager1 takes it, with "'"
// written %27 so that the address can stand inside a quoted D-Bus text.
// Empty when the path cannot be converted.
std::string FileUriForFileManager(const std::string& absolute_path);

// Shows `file` selected in the file manager: gdbus calls FileManager1's
// ShowItems with the file's address. When gdbus ends with a failure (no
// session bus, no file manager), the file's folder is opened instead. A file
// is never given to xdg-open, which would run its application.
Status ShowFileInFileManager(const std::string& file);

// Opens a folder (taken as absolute) in the file manager: xdg-open.
Status OpenFolder(const std::string& folder);

// Hands an address to its default application: xdg-open.
Status OpenUri(const std::string& uri);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_DESKTOP_OPEN_H_
