/*
 * Works out per-user folders from environment variables, with fixed places below the home folder
 * as the fallback. HomeFolder takes HOME or else the account's password entry, and the data, cache
 * and config folders build on it. DownloadsFolder goes one step further and reads user-dirs.dirs
 * from the config folder. No result is cached and no folder is created or checked for existence,
 * so a changed environment shows in the next call.
 */
#include "ondrik/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace ondrik::platform {
namespace {

std::optional<std::string> AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, because its first character is the terminator. A relative value
  // such as "cache" is treated as unset, so the caller's fallback applies.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string UnderHome(std::string_view relative) {
  return HomeFolder() + "/" + std::string(relative);
}

// The value of the XDG_DOWNLOAD_DIR line of a user-dirs file: a quoted path,
// either absolute or starting with $HOME. Nothing for any other form.
std::optional<std::string> UserDirsDownload(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.pop_back();
    }
    // The first matching line decides, even when malformed. The size test keeps a lone quote from
    // passing as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    constexpr std::string_view kHome = "$HOME";
    // With home "/home/u", "$HOME/Files" becomes "/home/u/Files".
    if (value.compare(0, kHome.size(), kHome) == 0) value = home + value.substr(kHome.size());
    if (value.empty() || value.front() != '/') return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

ProfileVariables ProfileFolderVariables() {
  ProfileVariables out;
  if (const char* profile = std::getenv("USERPROFILE")) out.user_profile = profile;
  if (const char* home = std::getenv("HOME")) out.home = home;
  return out;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 with `found` null, so both are tested. The
  // strings of `entry` point into `buffer`; returning a std::string copies the path out in time.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

std::string DownloadsFolder() {
  if (auto variable = AbsoluteVariable("XDG_DOWNLOAD_DIR")) return *variable;
  const std::string home = HomeFolder();
  // A user-dirs entry equal to the home folder means "no Downloads folder".
  if (auto listed = UserDirsDownload(ConfigHome() + "/user-dirs.dirs", home)) {
    if (*listed != home && *listed != home + "/") return *listed;
  }
  return home + "/Downloads";
}

std::string DataHome() {
  // The argument of value_or is evaluated even when the variable is set, so the home look-up runs
  // either way.
  return AbsoluteVariable("XDG_DATA_HOME").value_or(UnderHome(".local/share"));
}

std::string CacheHome() { return AbsoluteVariable("XDG_CACHE_HOME").value_or(UnderHome(".cache")); }

std::string ConfigHome() {
  return AbsoluteVariable("XDG_CONFIG_HOME").value_or(UnderHome(".config"));
}

std::optional<std::string> RuntimeFolder() { return AbsoluteVariable("XDG_RUNTIME_DIR"); }

std::string TempFolder() { return AbsoluteVariable("TMPDIR").value_or("/tmp"); }

std::optional<std::string> ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return program.parent_path().string();
}

}  // namespace ondrik::platform
