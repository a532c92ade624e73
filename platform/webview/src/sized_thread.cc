/*
 * Runs a function to completion on a new pthread with a chosen stack size; the caller blocks until
 * it ends.
 */
#include "ondrik/webview/sized_thread.h"

#include <pthread.h>

#include <cstring>

namespace ondrik::webview {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* ThreadEntry(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // Linux accepts at most 15 bytes plus the terminator and rejects a longer name, so it is cut.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status RunOnSizedThread(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  ThreadStart start{name, std::move(body)};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, ThreadEntry, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return MakeError(std::strerror(rc));
  // The thread reads `start` from this stack frame, so the join must come before returning.
  pthread_join(thread, nullptr);
  return OkStatus();
}

}  // namespace ondrik::webview
