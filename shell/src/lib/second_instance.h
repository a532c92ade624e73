// The single-instance callback: a later launch's arguments reach every page
// as "quarn:deep-link", and the main window is shown and focused.
#ifndef ONDRIK_SHELL_LIB_SECOND_INSTANCE_H_
#define ONDRIK_SHELL_LIB_SECOND_INSTANCE_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrik::webview {
class App;
}  // namespace ondrik::webview

namespace ondrik::shell {

inline constexpr const char* kDeepLinkEvent = "quarn:deep-link";

// What the callback needs of the application.
class SecondInstanceTarget {
 public:
  virtual ~SecondInstanceTarget() = default;
  virtual void Emit(const std::string& event, nlohmann::json payload) = 0;
  virtual bool HasWindow(const std::string& label) const = 0;
  virtual void Show(const std::string& label) = 0;
  virtual void Focus(const std::string& label) = 0;
};

// Emits the argument list (program path first), then shows and focuses the
// window "main" when it exists. The working folder is not used.
void on_second_instance(SecondInstanceTarget& target, std::vector<std::string> args,
                        const std::string& cwd);
void on_second_instance(webview::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace ondrik::shell

#endif  // ONDRIK_SHELL_LIB_SECOND_INSTANCE_H_
