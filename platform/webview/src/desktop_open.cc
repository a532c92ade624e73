/*
 * Opens files, folders and links with the desktop's own programs, without blocking the caller.
 * Each request becomes an argument list for SpawnDetached, which starts the program in its own
 * session and leaves a thread waiting for it. Showing a file asks the file manager over D-Bus
 * first and falls back to opening the enclosing folder.
 */
#include "ondrik/webview/desktop_open.h"

#include <glib.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "ondrik/platform/net.h"

namespace ondrik::webview {
namespace {

constexpr const char* kFileManagerDest = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kShowItems = "org.freedesktop.FileManager1.ShowItems";

// Works on the text of the path alone: the file need not exist and symbolic links are not
// resolved. In /home/u, "a/../b" gives /home/u/b. If the current folder cannot be read, the path
// comes back as it was.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

// The status tells only whether the program started. How it ended goes to on_exit, which runs on
// the waiting thread, possibly long after the caller has returned, so it must own what it uses.
Status SpawnDetached(std::vector<std::string> argv,
                     std::function<void(const platform::ExitStatus&)> on_exit) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kNull;
  options.stderr_mode = platform::StdioMode::kNull;
  options.group = platform::GroupMode::kNewSession;
  platform::SpawnResult started = platform::Spawn(options);
  if (!started.ok()) return MakeError(platform::SystemErrorText(started.error));
  // The thread owns the child: a Process dropped unreaped would kill its group.
  auto process = std::make_shared<platform::Process>(std::move(started.process));
  std::thread([process, on_exit = std::move(on_exit)] {
    std::optional<platform::ExitStatus> status = process->Wait(-1);
    if (on_exit && status) on_exit(*status);
  }).detach();
  return OkStatus();
}

std::string FileUriForFileManager(const std::string& absolute_path) {
  gchar* uri = g_filename_to_uri(absolute_path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return "";
  std::string out;
  for (const char* at = uri; *at != '\0'; ++at) {
    if (*at == '\'') {
      out += "%27";
    } else {
      out.push_back(*at);
    }
  }
  g_free(uri);
  return out;
}

Status ShowFileInFileManager(const std::string& file) {
  const std::string absolute = Absolute(file);
  const std::string uri = FileUriForFileManager(absolute);
  if (uri.empty()) return OpenFolder(std::filesystem::path(absolute).parent_path().string());
  std::string folder = std::filesystem::path(absolute).parent_path().string();
  return SpawnDetached({"gdbus", "call", "--session", "--dest", kFileManagerDest, "--object-path",
                        kFileManagerPath, "--method", kShowItems, "['" + uri + "']", ""},
                       [folder](const platform::ExitStatus& status) {
                         // A non-zero exit covers a desktop where no file manager answers the
                         // call. The second status is discarded because the caller already has its
                         // own.
                         if (status.signaled || status.code != 0) (void)OpenFolder(folder);
                       });
}

Status OpenFolder(const std::string& folder) {
  return SpawnDetached({"xdg-open", Absolute(folder)});
}

Status OpenUri(const std::string& uri) { return SpawnDetached({"xdg-open", uri}); }

}  // namespace ondrik::webview
