// quarn_desktop: the desktop shell on its embedded UI.
#include "lib/run_desktop_shell.h"

namespace ondrik::shell {
const EmbeddedTable& DesktopUiTable();
}  // namespace ondrik::shell

int main() {
  ondrik::shell::ShellOptions options;
  options.ui = &ondrik::shell::DesktopUiTable();
  return ondrik::shell::run_desktop_shell(std::move(options));
}
