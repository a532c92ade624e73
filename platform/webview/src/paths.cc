/*
 * Finds the home, download and resource folders; the last is optional, since it must exist on
 * disk.
 */
#include "ondrik/webview/paths.h"

#include <glib.h>

#include "ondrik/platform/folders.h"

namespace ondrik::webview {

std::optional<std::string> ResourceFolder(std::string_view name) {
  auto program = platform::ProgramFolder();
  if (!program) return std::nullopt;
  std::string relative = "../share/" + std::string(name);
  // Drops the ".." by text alone: "/opt/app/bin" and "demo" give "/opt/app/share/demo", whether or
  // not it exists.
  gchar* path = g_canonicalize_filename(relative.c_str(), program->c_str());
  std::string out(path);
  g_free(path);
  if (!g_file_test(out.c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
  return out;
}

KnownFolders LocateKnownFolders(std::string_view resource_name) {
  return KnownFolders{platform::HomeFolder(), platform::DownloadsFolder(),
                      ResourceFolder(resource_name)};
}

}  // namespace ondrik::webview
