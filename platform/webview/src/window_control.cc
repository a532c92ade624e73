/*
 * Carries out navigation, showing and focusing of windows by label, through RunOnMain because GTK
 * and WebKit calls belong on the main thread. Each function captures its strings by value and
 * looks the label up only when it runs, so a window that is gone by then is skipped; Navigate also
 * logs it.
 */
#include <cstdio>

#include "app_impl.h"

namespace ondrik::webview {
void App::Navigate(const std::string& label, const std::string& url) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label, url] {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) {
      std::fprintf(stderr, "[webview] navigate: window not found: %s\n", label.c_str());
      return;
    }
    webkit_web_view_load_uri(it->second->view, PageAddress(url).c_str());
  });
}

void App::Present(const std::string& label) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label] {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return;
    gtk_widget_show(it->second->window);
    gtk_window_present(GTK_WINDOW(it->second->window));
  });
}

void App::Show(const std::string& label) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label] {
    auto it = impl->windows.find(label);
    if (it != impl->windows.end()) gtk_widget_show(it->second->window);
  });
}

void App::Focus(const std::string& label) {
  Impl* impl = impl_.get();
  RunOnMain([impl, label] {
    auto it = impl->windows.find(label);
    // gtk_window_present also shows a window that is hidden.
    if (it != impl->windows.end()) gtk_window_present(GTK_WINDOW(it->second->window));
  });
}
}  // namespace ondrik::webview
