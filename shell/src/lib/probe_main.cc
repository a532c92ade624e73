// quarn_desktop_probe: the same shell on the probe page, which calls the
// bridge and reports what it sees. It also emits "probe:tick" every 250 ms
// from a task of the async runtime, so the page can prove event delivery.
// With SHELL_PROBE_SLOW_GATEWAY set to an address, it sends 50
// gateway_http_request calls there through the dispatcher at start-up, as
// a page would, so that a test can time the exit with calls in flight.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands/dispatch.h"
#include "commands/gateway_http.h"
#include "lib/run_desktop_shell.h"
#include "services/shell_http.h"

namespace ondrik::shell {
const EmbeddedTable& ProbeUiTable();

namespace {

constexpr std::chrono::milliseconds kTickInterval{250};

constexpr int kSlowGatewayCalls = 50;

class LogSink : public webview::ReplySink {
 public:
  void Send(bool ok, nlohmann::json payload) override { SendText(ok, payload.dump()); }
  void SendText(bool ok, std::string text) override {
    std::fprintf(stderr, "[probe] gateway call answered %s: %s\n", ok ? "ok" : "error",
                 text.c_str());
  }
};

void StartSlowGatewayCalls(webview::App& app, const std::string& url) {
  static const std::shared_ptr<CommandTable> table = [] {
    auto made = std::make_shared<CommandTable>(ShellCommandTable());
    InstallGatewayCommand(*made);
    return made;
  }();
  for (int i = 0; i < kSlowGatewayCalls; ++i) {
    webview::Invoke call{"gateway_http_request",
                         {{"request", {{"url", url}}}},
                         "main",
                         "main",
                         webview::Responder(std::make_unique<LogSink>()),
                         {}};
    dispatch_invoke(*table, app.GetExecutor(), call);
  }
  std::fprintf(stderr, "[probe] %d gateway calls sent\n", kSlowGatewayCalls);
}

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
  options.steps.start_shell_http = [](ondrik::webview::App& app) {
    ondrik::shell::start_shell_http(app, std::string(SHELL_PROBE_UI_DIR));
  };
  options.extra_setup = [](ondrik::webview::App& app) {
    ondrik::shell::ScheduleTick(app);
    if (const char* url = std::getenv("SHELL_PROBE_SLOW_GATEWAY"))
      ondrik::shell::StartSlowGatewayCalls(app, url);
  };
  return ondrik::shell::run_desktop_shell(std::move(options));
}
