// The main window's authority answering single calls: which page, window and
// name are admitted, with which scopes, and what a refused call reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ondrik/platform/fixed_ports.h"
#include "ondrik/shell/permissions.h"
#include "ondrik/webview/invoke.h"

namespace ondrik::shell {
namespace {

// Built on the first call and kept for the whole process, so the ports in effect at that moment
// decide which origins are admitted.
const PermissionAuthority& Authority() {
  static const std::unique_ptr<PermissionAuthority> authority = [] {
    auto built = BuildPermissionAuthority();
    EXPECT_TRUE(built.Ok()) << built.ErrorText();
    return std::move(built).Value();
  }();
  return *authority;
}

// Classifies the page address first, with "ondrik" as the scheme of local pages, then asks the
// shared authority. The one window label fills both label fields of the call site. An empty result
// means refused.
std::optional<webview::Admission> Check(const char* page, const char* window, const char* cmd) {
  webview::PageOrigin origin = webview::ClassifyPage(page, "ondrik");
  return Authority().Check(webview::CallSite{cmd, window, window, origin});
}

// The page's answer for a refused call, as the layer writes it.
std::string Answer(const char* page, const char* window, const char* cmd) {
  // Only the yes or no is used here; tests of the scopes call Check directly.
  return Check(page, window, cmd) ? "admitted" : webview::NotAllowedText(cmd);
}

// The admitted rows cover ports 18599 and 1425 on both loopback names and the built-in page; path,
// query and fragment do not matter. Among the refused rows are a neighbouring port, https instead
// of http, a host that merely begins like the right one, "Main" and "main2" as windows, and a
// capital letter in the name. Names are not trimmed, which is why " downloads_dir" is answered
// with two spaces after "Command".
TEST(Acl, CheckTable) {
  struct Case {
    const char* page;
    const char* window;
    const char* cmd;
    const char* answer;
  } cases[] = {
      {"http://127.0.0.1:18599/", "main", "downloads_dir", "admitted"},
      {"http://127.0.0.1:18599/portal/v2?x=1#y", "main", "local_cap_invoke", "admitted"},
      {"http://127.0.0.1:18599/a", "main", "gateway_http_request", "admitted"},
      {"http://localhost:18599/login", "main", "runtime_status", "admitted"},
      {"ondrik://localhost/index.html", "main", "worker_sidecar_status", "admitted"},
      {"ondrik://localhost/index.html", "main", "reveal_download", "admitted"},
      {"http://127.0.0.1:1425/", "main", "set_shell_chrome", "admitted"},
      {"http://localhost:1425/x", "main", "window.is_maximized", "admitted"},
      {"http://127.0.0.1:18599/", "main", "menu.new", "admitted"},
      {"http://127.0.0.1:18599/", "main", "deep_link.get_current", "admitted"},
      {"http://127.0.0.1:18600/", "main", "downloads_dir",
       "Command downloads_dir not allowed by ACL"},
      {"https://127.0.0.1:18599/", "main", "downloads_dir",
       "Command downloads_dir not allowed by ACL"},
      {"http://127.0.0.1:18599.example/", "main", "event.listen",
       "Command event.listen not allowed by ACL"},
      {"http://127.0.0.1:5199/", "main", "downloads_dir",
       "Command downloads_dir not allowed by ACL"},
      {"http://127.0.0.1:5199/console", "main", "event.listen",
       "Command event.listen not allowed by ACL"},
      {"about:blank", "main", "downloads_dir", "Command downloads_dir not allowed by ACL"},
      {"ondrik://localhost/index.html", "Main", "downloads_dir",
       "Command downloads_dir not allowed by ACL"},
      {"ondrik://localhost/index.html", "main2", "downloads_dir",
       "Command downloads_dir not allowed by ACL"},
      {"ondrik://localhost/index.html", "", "downloads_dir",
       "Command downloads_dir not allowed by ACL"},
      {"ondrik://localhost/index.html", "main", "invented_command",
       "Command invented_command not allowed by ACL"},
      {"ondrik://localhost/index.html", "main", "Downloads_dir",
       "Command Downloads_dir not allowed by ACL"},
      {"ondrik://localhost/index.html", "main", " downloads_dir",
       "Command  downloads_dir not allowed by ACL"},
      {"ondrik://localhost/index.html", "main", "window.close",
       "Command window.close not allowed by ACL"},
      {"http://127.0.0.1:18599/", "main", "window.set_title",
       "Command window.set_title not allowed by ACL"},
      {"http://127.0.0.1:18599/", "main", "window.toggle_maximize",
       "Command window.toggle_maximize not allowed by ACL"},
      {"ondrik://localhost/index.html", "main", "", "Command  not allowed by ACL"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows fail at the same line.
    SCOPED_TRACE(std::string(c.page) + " " + c.window + " " + c.cmd);
    EXPECT_EQ(Answer(c.page, c.window, c.cmd), c.answer);
  }
}

// The grant's shell origins are those of the shell HTTP server's port in
// effect: a build that honours ONDRIK_TEST_PORTS moves both of them to its
// port and no longer admits 18599; any other build keeps 18599 whatever the
// environment says. Neither admits a third port. Runs in a child started
// afresh, since the grant is built once per process.
TEST(AclDeathTest, ShellOriginsFollowThePortInEffect) {
  // A plain fork would inherit an authority that an earlier test had built with the fixed ports;
  // this style starts the program again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Where the override is honoured, moved must be 1 and fixed 0; otherwise moved must be 0 and
  // fixed 1; other is 0 either way. The exit code carries the verdict, and the empty pattern
  // accepts whatever the child printed. The variable is set inside the child, so this process
  // keeps its environment.
  EXPECT_EXIT(
      {
        ::setenv(platform::kTestPortsVariable, "shell=41999,console=41998", 1);
        const bool honoured = platform::TestPortOverrideHonoured();
        const bool moved = Check("http://127.0.0.1:41999/", "main", "downloads_dir") &&
                           Check("http://localhost:41999/a", "main", "event.listen");
        const bool fixed = Check("http://127.0.0.1:18599/", "main", "downloads_dir") ||
                           Check("http://localhost:18599/", "main", "event.listen");
        const bool other = Check("http://127.0.0.1:41998/", "main", "downloads_dir") ||
                           Check("https://127.0.0.1:41999/", "main", "downloads_dir");
        std::fprintf(stderr, "honoured=%d moved=%d fixed=%d other=%d\n", honoured, moved, fixed,
                     other);
        std::exit(moved == honoured && fixed != honoured && !other ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// An admission hands over scopes along with the yes: opener.open_path gets both kinds,
// opener.open_url a service scope alone, and the shell's own downloads_dir neither.
TEST(Acl, AdmissionCarriesTheScopes) {
  auto open_path = Check("http://127.0.0.1:18599/", "main", "opener.open_path");
  ASSERT_TRUE(open_path.has_value());
  ASSERT_EQ(open_path->command_scopes.size(), 1u);  // five matching entries, one scope
  EXPECT_EQ(open_path->command_scopes[0].allowed.size(), 4u);
  // Compared by position, so the order of the allowed entries counts here, as it does for the URL
  // at index 3 below.
  EXPECT_EQ(open_path->command_scopes[0].allowed[1], (nlohmann::json{{"path", "$DOWNLOAD/**"}}));
  ASSERT_TRUE(open_path->service_scope.has_value());
  EXPECT_EQ(open_path->service_scope->allowed.size(), 4u);

  auto open_url = Check("ondrik://localhost/index.html", "main", "opener.open_url");
  ASSERT_TRUE(open_url.has_value());
  EXPECT_TRUE(open_url->command_scopes.empty());
  ASSERT_TRUE(open_url->service_scope.has_value());
  EXPECT_EQ(open_url->service_scope->allowed[3], (nlohmann::json{{"url", "https://*"}}));

  auto shell_command = Check("ondrik://localhost/index.html", "main", "downloads_dir");
  ASSERT_TRUE(shell_command.has_value());
  EXPECT_TRUE(shell_command->command_scopes.empty());
  EXPECT_FALSE(shell_command->service_scope.has_value());
}

// With has_app_permissions off, origin alone decides on the shell's own commands: the built-in
// page may call downloads_dir, the loopback HTTP page may not. The refused window.close shows that
// this does not extend to a framework command, even for a local page.
TEST(Acl, TableWithoutAppPermissionsLeavesAppCommandsToLocalPages) {
  PermissionTable table;
  table.has_app_permissions = false;
  PermissionAuthority open(PermissionCatalogue{}, std::move(table));
  webview::PageOrigin local = webview::ClassifyPage("ondrik://localhost/", "ondrik");
  webview::PageOrigin remote = webview::ClassifyPage("http://127.0.0.1:18599/", "ondrik");
  EXPECT_TRUE(open.Check({"downloads_dir", "main", "main", local}).has_value());
  EXPECT_FALSE(open.Check({"downloads_dir", "main", "main", remote}).has_value());
  EXPECT_FALSE(open.Check({"window.close", "main", "main", local}).has_value());
}

// A denial wins over the grant and ignores its own window patterns: the entry names "other", yet
// the call from "main" is refused. Its origin still counts, so the same command from the HTTP
// page, which the entry does not cover, stays admitted.
TEST(Acl, DeniedEntryRefusesWhateverTheWindow) {
  auto catalogue = BuildPermissionCatalogue();
  // The table is derived from the catalogue, so it is built before the catalogue is moved into the
  // authority.
  auto table = BuildMainWindowTable(catalogue);
  ASSERT_TRUE(table.Ok());
  GrantEntry local_deny;
  local_deny.origin.local = true;
  local_deny.window_patterns = {"other"};
  table->denied["downloads_dir"] = {local_deny};
  PermissionAuthority authority(std::move(catalogue), std::move(table).Value());
  webview::PageOrigin local = webview::ClassifyPage("ondrik://localhost/", "ondrik");
  webview::PageOrigin remote = webview::ClassifyPage("http://127.0.0.1:18599/", "ondrik");
  EXPECT_FALSE(authority.Check({"downloads_dir", "main", "main", local}).has_value());
  EXPECT_TRUE(authority.Check({"downloads_dir", "main", "main", remote}).has_value());
}

}  // namespace
}  // namespace ondrik::shell
