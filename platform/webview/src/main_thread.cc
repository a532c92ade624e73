/*
 * Runs a function at once when the caller is on the thread MarkMainThread recorded, and otherwise
 * queues it for GLib's default main loop.
 */
#include <glib.h>

#include <thread>

#include "app_impl.h"

namespace ondrik::webview {
namespace {

std::thread::id g_main_thread;

}  // namespace

void MarkMainThread() { g_main_thread = std::this_thread::get_id(); }

void RunOnMain(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run is enough; the destroy notify then frees the heap copy.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
}  // namespace ondrik::webview
