/*
 * Picks a free name in the download folder and claims it by creating an empty file there.
 * ReserveDownloadFile reduces the suggested name to a bare file name, then tries it and its
 * numbered variants until one can be created. ReleaseDownloadFile gives the claim back if nothing
 * was written to the file.
 */
#include "ondrik/webview/download_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ondrik::webview {
namespace {

constexpr std::string_view kFallbackName = "download.bin";
// Enough for any real folder; past it something is wrong with the folder.
constexpr int kMaxNumberedNames = 10000;

std::string ErrorText(const std::string& what, const std::string& path, int code) {
  return what + " " + path + ": " + std::strerror(code);
}

// mkdir -p, for a folder that does not exist yet.
bool MakeFolders(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  size_t cut = folder.find_last_of('/');
  // Parents are made first. With only /home present, /home/u/Downloads makes /home/u and then
  // itself. The test for cut > 0 ends the recursion below the root.
  if (cut != std::string::npos && cut > 0 && !MakeFolders(folder.substr(0, cut))) return false;
  return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

std::string DownloadFileName(std::string_view suggested) {
  // Both kinds of slash count as separators, so "..\dir\x.txt" yields x.txt. A name that ends in a
  // slash leaves nothing and takes the fallback.
  size_t cut = suggested.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") return std::string(kFallbackName);
  return std::string(base);
}

// The number goes before the last extension: report.pdf with 2 gives "report (2).pdf", and
// a.tar.gz gives "a.tar (2).gz". A leading dot does not begin an extension, so .profile becomes
// ".profile (2)".
std::string NumberedFileName(const std::string& name, int n) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

Expected<std::string> ReserveDownloadFile(const std::string& folder, std::string_view suggested) {
  if (folder.empty()) return MakeError("no Downloads folder");
  if (!MakeFolders(folder)) return MakeError(ErrorText("cannot create the folder", folder, errno));
  const std::string name = DownloadFileName(suggested);
  for (int n = 0; n <= kMaxNumberedNames; ++n) {
    std::string path = folder + "/" + (n == 0 ? name : NumberedFileName(name, n));
    // O_EXCL with O_CREAT fails on any existing entry, a dangling symbolic
    // link included, and never follows one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another try; a missing permission or a full disk would fail for
    // the next number too.
    if (errno != EEXIST) return MakeError(ErrorText("cannot create", path, errno));
  }
  return MakeError("no free file name for " + name + " in " + folder);
}

void ReleaseDownloadFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  // Content is left alone, even that of a partial download. Because lstat does not follow links, a
  // symbolic link put at this path is not taken for the reserved file.
  if (S_ISREG(info.st_mode) && info.st_size == 0) ::unlink(path.c_str());
}

}  // namespace ondrik::webview
