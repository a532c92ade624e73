// quarn_desktop_probe: the same shell on the probe page, which calls the
// bridge and reports what it sees. It also emits "probe:tick" every 250 ms
// from a task of the async runtime, so the page can prove event delivery.
#include <chrono>

#include "lib/run_desktop_shell.h"

namespace ondrik::shell {
const EmbeddedTable& probe_ui_table();

namespace {

constexpr std::chrono::milliseconds kTickInterval{250};

void schedule_tick(webview::App& app) {
  app.executor().after(kTickInterval, [&app] {
    app.emit("probe:tick", {{"source", "probe"}});
    schedule_tick(app);
  });
}

}  // namespace
}  // namespace ondrik::shell

int main() {
  ondrik::shell::ShellOptions options;
  options.ui = &ondrik::shell::probe_ui_table();
  options.extra_setup = [](ondrik::webview::App& app) { ondrik::shell::schedule_tick(app); };
  return ondrik::shell::run_desktop_shell(std::move(options));
}
