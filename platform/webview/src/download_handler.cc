#include "download_handler.h"

#include <cstdio>

#include "ondrik/webview/download_destination.h"

namespace ondrik::webview {
namespace {

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  const auto* folder = static_cast<const std::string*>(data);
  Expected<std::string> path = reserve_download_file(*folder, suggested ? suggested : "");
  if (!path) {
    std::fprintf(stderr, "[webview] download refused: %s\n", path.error().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    release_download_file(*path);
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

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  const gchar* uri = webkit_download_get_destination(download);
  if (uri == nullptr) return;
  if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
    release_download_file(path);
    g_free(path);
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

}  // namespace

void handle_downloads(WebKitWebContext* context, const std::string* folder) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started),
                   const_cast<std::string*>(folder));
}

}  // namespace ondrik::webview
