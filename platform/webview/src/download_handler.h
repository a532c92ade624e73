// Saves every download of the web context into the Downloads folder, under
// a name of reserve_download_file (see download_destination.h).
#ifndef ONDRIK_WEBVIEW_SRC_DOWNLOAD_HANDLER_H_
#define ONDRIK_WEBVIEW_SRC_DOWNLOAD_HANDLER_H_

#include <webkit2/webkit2.h>

#include <string>

namespace ondrik::webview {

// folder must outlive the context's downloads (the application's folders).
void HandleDownloads(WebKitWebContext* context, const std::string* folder);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SRC_DOWNLOAD_HANDLER_H_
