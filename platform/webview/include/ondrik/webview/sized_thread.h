// A named thread with a chosen stack size, run to completion.
#ifndef ONDRIK_WEBVIEW_SIZED_THREAD_H_
#define ONDRIK_WEBVIEW_SIZED_THREAD_H_

#include <cstddef>
#include <functional>
#include <string>

#include "ondrik/webview/expected.h"

namespace ondrik::webview {

// Starts body on a new thread named name (cut to the system's 15 bytes) with
// a stack of stack_bytes, and waits for it. Fails with the system's error
// text when the thread cannot be created.
Status RunOnSizedThread(const std::string& name, size_t stack_bytes, std::function<void()> body);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_SIZED_THREAD_H_
