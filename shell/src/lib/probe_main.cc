// quarn_desktop_probe: the same shell on the probe page, which calls the
// bridge and reports what it sees. It also emits "probe:tick" every 250 ms
// from a task of the async runtime, so the page can prove event delivery.
#include <chrono>

#include "lib/run_desktop_shell.h"

namespace ondrik::shell {
const EmbeddedTable& ProbeUiTable();

namespace {

constexpr std::chrono::milliseconds kTickInterval{250};

void ScheduleTick(webview::App& app) {
  app.GetExecutor().After(kTickInterval, [&app] {
    app.Emit("probe:tick", {{"source", "probe"}});
    ScheduleTick(app);
  });
}

}  // namespace
}  // namespace ondrik::shell

int main() {
  ondrik::shell::ShellOptions options;
  options.ui = &ondrik::shell::ProbeUiTable();
  options.extra_setup = [](ondrik::webview::App& app) { ondrik::shell::ScheduleTick(app); };
  return ondrik::shell::run_desktop_shell(std::move(options));
}
