/*
 * Checks which page calls the minimal grant lets through and which it turns away. Both tests build
 * the grant with Create and run a table of calls through one helper, which first classifies the
 * page address and then asks the grant about command, window and page origin together. The first
 * table is the full set of commands, tried from each accepted address; the second holds near
 * misses that must be refused.
 */
#include "ondrik/shell/grant.h"

#include <gtest/gtest.h>

namespace ondrik::shell {
namespace {

// The window name fills two fields of the call site, so no case here tries different values for
// them.
bool Admits(const MinimalGrant& grant, const char* cmd, const char* window, const char* page) {
  webview::PageOrigin origin = webview::ClassifyPage(page, "ondrik");
  return grant.Admits(webview::CallSite{cmd, window, window, origin});
}

TEST(MinimalGrant, AdmitsTheShellPagesInTheMainWindow) {
  auto grant = MinimalGrant::Create();
  // Must stop the test on failure, because the code below dereferences the result.
  ASSERT_TRUE(grant.Ok()) << grant.ErrorText();
  const char* pages[] = {"ondrik://localhost/index.html", "http://127.0.0.1:18599/",
                         "http://127.0.0.1:18599/portal/v2?x=1#y", "http://localhost:18599/login"};
  const char* commands[] = {"downloads_dir",       "runtime_status",   "worker_sidecar_status",
                            "reveal_download",     "set_shell_chrome", "local_cap_invoke",
                            "gateway_http_request", "event.listen",    "event.unlisten",
                            "window.set_theme",    "window.set_background_color",
                            "path.resolve_directory"};
  for (const char* page : pages) {
    for (const char* cmd : commands) {
      SCOPED_TRACE(std::string(page) + " " + cmd);
      EXPECT_TRUE(Admits(**grant, cmd, "main", page));
    }
  }
  // Guards the other direction: a command added to the grant but not to this table makes the sizes
  // differ.
  EXPECT_EQ((*grant)->Commands().size(), std::size(commands));
}

TEST(MinimalGrant, RefusesOtherPagesWindowsAndNames) {
  auto grant = MinimalGrant::Create();
  ASSERT_TRUE(grant.Ok());
  // Each row spoils one part of an admitted call and keeps the rest, so a refusal points at that
  // part: port 18600 for 18599, https for http, "Main" for "main", or a command outside the grant.
  struct Case {
    const char* cmd;
    const char* window;
    const char* page;
  } cases[] = {
      {"downloads_dir", "main", "http://127.0.0.1:18600/"},
      {"downloads_dir", "main", "https://127.0.0.1:18599/"},
      {"downloads_dir", "main", "http://127.0.0.1:18599.example/"},
      {"downloads_dir", "main", "http://[::1]:18599/"},
      {"downloads_dir", "main", "http://127.0.0.1:5199/"},
      {"event.listen", "main", "http://127.0.0.1:5199/console"},
      {"downloads_dir", "main", "http://127.0.0.1:1425/"},
      {"downloads_dir", "main", "about:blank"},
      {"downloads_dir", "Main", "ondrik://localhost/index.html"},
      {"downloads_dir", "", "ondrik://localhost/index.html"},
      {"Downloads_dir", "main", "ondrik://localhost/index.html"},
      {"window.close", "main", "ondrik://localhost/index.html"},
      {"invented_command", "main", "http://127.0.0.1:18599/"},
      {"", "main", "ondrik://localhost/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.window + " " + c.page);
    EXPECT_FALSE(Admits(**grant, c.cmd, c.window, c.page));
  }
}

}  // namespace
}  // namespace ondrik::shell
