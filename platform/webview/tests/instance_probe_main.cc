// A program for the single-instance tests: claims the instance named by
// ONDRIK_INSTANCE_ID. Primary: prints "primary", then one line per launch it
// receives, and ends after ONDRIK_INSTANCE_COUNT of them (default 1).
// Handed over: ends with 0 and prints nothing. Alone: prints the reason, 3.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ondrik/webview/single_instance.h"

int main() {
  using namespace ondrik::webview;
  const char* id = std::getenv("ONDRIK_INSTANCE_ID");
  const char* count_text = std::getenv("ONDRIK_INSTANCE_COUNT");
  int remaining = count_text ? std::atoi(count_text) : 1;
  InstanceClaim claim =
      ClaimInstance(DefaultInstanceOptions(id ? id : "ondrik.instance.test"), CurrentLaunch());
  if (claim.role == InstanceRole::kHandedOver) return 0;
  if (claim.role == InstanceRole::kAlone) {
    std::printf("alone: %s\n", claim.error.c_str());
    return 3;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto server = ServeInstance(claim.listener, [&](InstanceLaunch launch) {
    std::fputs(InstanceMessageText(launch).c_str(), stdout);
    std::fflush(stdout);
    if (--remaining <= 0) g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
