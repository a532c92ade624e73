// Where the web view saves a download: a fresh file in the Downloads folder,
// named after the page's suggested file name.
#ifndef ONDRIK_WEBVIEW_DOWNLOAD_DESTINATION_H_
#define ONDRIK_WEBVIEW_DOWNLOAD_DESTINATION_H_

#include <string>
#include <string_view>

#include "ondrik/webview/expected.h"

namespace ondrik::webview {

// The name a download is saved under: the part of the suggestion after its
// last "/" or "\"; "", "." and ".." become "download.bin".
std::string DownloadFileName(std::string_view suggested);

// The n-th alternative to a taken name: "name (n).ext" (the extension is
// what follows the last "." that is not the first character), n >= 1.
std::string NumberedFileName(const std::string& name, int n);

// Creates the folder if needed, then creates an empty file for the download
// in it, under DownloadFileName(suggested) or the first free numbered
// name. The file is created exclusively: an existing entry of that name, a
// symbolic link included, is never followed, opened or replaced. Returns the
// path of the created file.
Expected<std::string> ReserveDownloadFile(const std::string& folder, std::string_view suggested);

// Removes a reserved file that a failed download left empty; leaves any
// other file alone.
void ReleaseDownloadFile(const std::string& path);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_DOWNLOAD_DESTINATION_H_
