/*
 * Steers WebKit's downloads into one folder without asking the user. The context's signal hooks up
 * two handlers for each new download: one reserves a file and sets it as the destination, the
 * other removes the reservation if the download fails. The folder string travels through the
 * signals as a bare pointer and is read anew for each download.
 */
#include "download_handler.h"

#include <cstdio>

#include "ondrik/webview/download_destination.h"

namespace ondrik::webview {
namespace {

gboolean OnDecideDestination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  const auto* folder = static_cast<const std::string*>(data);
  Expected<std::string> path = ReserveDownloadFile(*folder, suggested ? suggested : "");
  if (!path) {
    std::fprintf(stderr, "[webview] download refused: %s\n", path.ErrorText().c_str());
    webkit_download_cancel(download);
    // TRUE tells WebKit that the destination has been dealt with, so the refusing paths return it
    // as well.
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    // This must be done here: no destination has been set yet, so OnDownloadFailed could not find
    // the file.
    ReleaseDownloadFile(*path);
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file exists because we reserved it; the finished download replaces it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  std::fprintf(stderr, "[webview] download saved as %s\n", path->c_str());
  return TRUE;
}

void OnDownloadFailed(WebKitDownload* download, GError*, gpointer) {
  const gchar* uri = webkit_download_get_destination(download);
  // A download that was cancelled before it got a destination has no reservation to remove.
  if (uri == nullptr) return;
  if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
    ReleaseDownloadFile(path);
    g_free(path);
  }
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), data);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
}

}  // namespace

void HandleDownloads(WebKitWebContext* context, const std::string* folder) {
  // The cast is only needed to pass the pointer as gpointer; OnDecideDestination turns it back
  // into a pointer to const.
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted),
                   const_cast<std::string*>(folder));
}

}  // namespace ondrik::webview
