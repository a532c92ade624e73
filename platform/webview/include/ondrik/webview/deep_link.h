// Deep-link schemes on the desktop: a hidden desktop entry
// $XDG_DATA_HOME/applications/<identifier>.desktop that names the program
// as the handler of x-scheme-handler/<scheme> for each scheme, made the
// default with xdg-mime. The links of the first launch are kept for pages.
#ifndef ONDRIK_WEBVIEW_DEEP_LINK_H_
#define ONDRIK_WEBVIEW_DEEP_LINK_H_

#include <string>
#include <vector>

#include "ondrik/webview/expected.h"

namespace ondrik::webview {

// The Exec key's program: quoted (with the Desktop Entry Specification's
// escapes) only when it holds a reserved character, since the generic
// xdg-open splits Exec at white space without unquoting; "%" is doubled.
std::string DesktopExecProgram(const std::string& program);

// The whole desktop entry text.
std::string DesktopEntryText(const std::string& program, const std::string& description,
                             const std::vector<std::string>& schemes);

struct DeepLinkRegistration {
  std::string identifier;
  std::string description;
  std::string program;  // the running program's path
  std::vector<std::string> schemes;
  std::string data_home;  // $XDG_DATA_HOME or its default
};

// Writes the entry when its text differs from what is there, then starts
// "xdg-mime default <identifier>.desktop x-scheme-handler/<scheme>" per
// scheme, detached. Fails when the entry cannot be written.
Status RegisterDeepLinks(const DeepLinkRegistration& registration);

// The arguments that are links of one of the schemes ("scheme:" prefix,
// letter case ignored).
std::vector<std::string> DeepLinksIn(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes);

}  // namespace ondrik::webview

#endif  // ONDRIK_WEBVIEW_DEEP_LINK_H_
