/*
 * Checks that RunOnSizedThread runs its callback on a thread with at least the requested stack,
 * and that an unusable stack size returns an error without running the callback.
 */
#include "ondrik/webview/sized_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace ondrik::webview {
namespace {

TEST(SizedThread, RunsWithTheRequestedStackAndName) {
  constexpr size_t kStack = 8u * 1024 * 1024;
  size_t seen_stack = 0;
  char name[16] = {};
  Status done = RunOnSizedThread("create generated context", kStack, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen_stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(done.Ok()) << done.ErrorText();
  EXPECT_GE(seen_stack, kStack);
  // Linux keeps 15 bytes of a thread name plus the terminating zero, so the 24-character label
  // arrives cut.
  EXPECT_STREQ(name, "create generate");
}

TEST(SizedThread, ImpossibleStackIsAnError) {
  bool ran = false;
  Status done = RunOnSizedThread("x", 16, [&] { ran = true; });
  EXPECT_FALSE(done.Ok());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ondrik::webview
