#include "ondrik/webview/paths.h"

#include <glib.h>

#include <cstdlib>

namespace ondrik::webview {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  return g_get_home_dir();
}

std::string DownloadFolder() {
  const char* xdg = std::getenv("XDG_DOWNLOAD_DIR");
  if (xdg != nullptr && g_path_is_absolute(xdg)) return xdg;
  gchar* joined = g_build_filename(HomeFolder().c_str(), "Downloads", nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
}

std::optional<std::string> ProgramFolder() {
  gchar* target = g_file_read_link("/proc/self/exe", nullptr);
  if (target == nullptr) return std::nullopt;
  gchar* dir = g_path_get_dirname(target);
  std::string out(dir);
  g_free(dir);
  g_free(target);
  return out;
}

std::optional<std::string> ResourceFolder(std::string_view name) {
  auto program = ProgramFolder();
  if (!program) return std::nullopt;
  std::string relative = "../share/" + std::string(name);
  gchar* path = g_canonicalize_filename(relative.c_str(), program->c_str());
  std::string out(path);
  g_free(path);
  if (!g_file_test(out.c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
  return out;
}

KnownFolders LocateKnownFolders(std::string_view resource_name) {
  return KnownFolders{HomeFolder(), DownloadFolder(), ResourceFolder(resource_name)};
}

}  // namespace ondrik::webview
