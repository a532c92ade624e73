/*
 * Forwards a later launch to the running application. The App overload wraps the application in an
 * adapter and hands over to the overload that works on the abstract target, where the steps and
 * their order live.
 */
#include "lib/second_instance.h"

#include "ondrik/shell/shell_config.h"
#include "ondrik/webview/app.h"

namespace ondrik::shell {

namespace {

// Holds only a reference, so it must not outlive the application; on_second_instance keeps it on
// the stack for one call.
class AppTarget : public SecondInstanceTarget {
 public:
  explicit AppTarget(webview::App& app) : app_(app) {}
  void Emit(const std::string& event, nlohmann::json payload) override {
    app_.Emit(event, std::move(payload));
  }
  bool HasWindow(const std::string& label) const override { return app_.HasWindow(label); }
  void Show(const std::string& label) override { app_.Show(label); }
  void Focus(const std::string& label) override { app_.Focus(label); }

 private:
  webview::App& app_;
};

}  // namespace

void on_second_instance(SecondInstanceTarget& target, std::vector<std::string> args,
                        const std::string&) {
  // Sent before the window check, so the event goes out even without a main window.
  target.Emit(kDeepLinkEvent, nlohmann::json(std::move(args)));
  const std::string main(kMainWindowLabel);
  if (!target.HasWindow(main)) return;
  target.Show(main);
  target.Focus(main);
}

void on_second_instance(webview::App& app, std::vector<std::string> args, std::string cwd) {
  AppTarget target(app);
  on_second_instance(target, std::move(args), cwd);
}

}  // namespace ondrik::shell
