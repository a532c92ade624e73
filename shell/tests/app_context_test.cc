/*
 * Checks that the shell's start-up values come out as configured: the application context, the
 * version parser, the script that tells pages about moved ports, and the plug-in list. Contexts
 * are built from embedded tables, so a test can swap the icon table to provoke a failure. The
 * ports test changes a process-wide environment variable and clears it at its end.
 */
#include "ondrik/shell/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/run_desktop_shell.h"
#include "ondrik/platform/fixed_ports.h"

namespace ondrik::shell {
// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and mean a different function.
const EmbeddedTable& FixtureUiTable();

namespace {

TEST(AppContext, CarriesTheConfiguredWindowPackageAndGrant) {
  auto context = generate_app_context(AssetTable(FixtureUiTable()), AssetTable(ShellIconTable()));
  ASSERT_TRUE(context.Ok()) << context.ErrorText();
  const ShellConfig& config = context->config;
  EXPECT_EQ(config.product_name, "Ondrik");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "com.example.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const webview::WindowConfig& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Ondrik");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.width, 1180);
  EXPECT_EQ(window.height, 780);
  EXPECT_EQ(window.min_width, 900);
  EXPECT_EQ(window.min_height, 600);
  EXPECT_EQ(window.background, (webview::Rgba{255, 255, 255, 255}));
  EXPECT_FALSE(window.devtools);
  // Compared as compact text, so key names, nesting and the order of the two schemes all count.
  EXPECT_EQ(config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["sorvi","quarn"]}}})");
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_EQ(config.packaging_icons.size(), 5u);

  EXPECT_EQ(context->package.info.version, "0.1.0");
  EXPECT_EQ(context->package.info.authors, "QUARN");
  EXPECT_EQ(context->package.version.minor, 1);
  ASSERT_TRUE(context->default_icon.has_value());
  EXPECT_EQ(context->default_icon->width, 32);
  // Four bytes per pixel: 32 x 32 x 4 = 4096.
  EXPECT_EQ(context->default_icon->rgba.size(), 32u * 32 * 4);
  ASSERT_NE(context->authority, nullptr);
  ASSERT_NE(context->assets, nullptr);
  EXPECT_TRUE(context->assets->Get("/index.html").has_value());

  // The conversion consumes the context, so the checks on it have to come before this line.
  webview::Context framework = ToFrameworkContext(std::move(context).Value());
  EXPECT_EQ(framework.windows.size(), 1u);
  EXPECT_NE(framework.assets, nullptr);
  EXPECT_NE(framework.authority, nullptr);
  EXPECT_EQ(framework.resource_folder_name, "quarn_desktop");
}

TEST(AppContext, MissingIconWarnsAndGoesOn) {
  const EmbeddedTable no_icons{nullptr, 0, nullptr, 0};
  testing::internal::CaptureStderr();
  auto context = generate_app_context(AssetTable(FixtureUiTable()), AssetTable(no_icons));
  // Fetched before the first ASSERT, which on failure would return with stderr still redirected.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(context.Ok());
  EXPECT_FALSE(context->default_icon.has_value());
  EXPECT_NE(err.find("failed to load the default window icon from the application icon resource: "),
            std::string::npos)
      << err;
}

// Here the table does hold an entry, but its contents are no picture. The result must match that
// of the empty table: a warning on stderr, no icon and a context that is still Ok.
TEST(AppContext, UndecodableIconWarnsAndGoesOn) {
  static const unsigned char kNotPng[] = {0x0b, 0x02, 0x80, 'h', 'i', 0x03};  // Brotli of "hi"
  const EmbeddedFile files[] = {{"/32x32.png", kNotPng, sizeof kNotPng}};
  testing::internal::CaptureStderr();
  auto context = generate_app_context(AssetTable(FixtureUiTable()),
                                      AssetTable(EmbeddedTable{files, 1, nullptr, 0}));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(context.Ok());
  EXPECT_FALSE(context->default_icon.has_value());
  EXPECT_NE(err.find("failed to load the default window icon"), std::string::npos) << err;
}

// Exactly three dot-separated numbers are accepted; a fourth part, an empty part as in "0..1" or a
// suffix such as "-rc1" is refused.
TEST(SemanticVersion, Parses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.1.0", true},    {"10.20.30", true}, {"0.1", false},
               {"0.1.0.0", false}, {"0.1.x", false},   {"", false},
               {"a.b.c", false},   {"0..1", false},    {"0.1.0-rc1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSemanticVersion(c.text).Ok(), c.ok);
  }
  auto v = ParseSemanticVersion("10.20.30");
  EXPECT_EQ(v->major, 10);
  EXPECT_EQ(v->patch, 30);
}

// The main window tells its pages the ports in effect only where one is
// moved: a build that honours ONDRIK_TEST_PORTS and an override naming a
// port. Fixed ports, a malformed override or a build that ignores the
// variable leave the pages with no script at all, as a release build.
TEST(PortsPageScript, DefinesTheGlobalOnlyWhenAPortIsMoved) {
  const bool honoured = platform::TestPortOverrideHonoured();
  // All three ports are listed, even though the override names only the console.
  const char* moved =
      "Object.defineProperty(window, '__ONDRIK_PORTS__', {value: "
      "Object.freeze({shell: 18599, console: 41002, worker: 8086}), "
      "writable: false, enumerable: false, configurable: false});";
  const struct {
    const char* override_text;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"console=41002", honoured ? moved : ""},
      {"console=41002,console=41003", ""},
      {"console=41002,", ""},
      {"shell=18599,console=5199,worker=8086", ""},
  };
  // A repeated key or a trailing comma voids the whole override, and naming the fixed values moves
  // nothing, so those rows expect no script. In a build that honours the variable, the rows work
  // only because the text is computed from the environment anew on each call.
  for (const auto& c : cases) {
    if (c.override_text == nullptr) {
      ASSERT_EQ(::unsetenv(platform::kTestPortsVariable), 0);
    } else {
      ASSERT_EQ(::setenv(platform::kTestPortsVariable, c.override_text, 1), 0);
    }
    const std::string label = c.override_text == nullptr ? "(unset)" : c.override_text;
    EXPECT_EQ(PortsPageScript(), c.expected) << label;
    EXPECT_EQ(MainWindowConfig().page_script, c.expected) << label;
  }
  // Lets later tests in this process see the fixed ports again.
  ASSERT_EQ(::unsetenv(platform::kTestPortsVariable), 0);
}

TEST(ShellBuilder, RegistersThePlugInsInOrder) {
  auto table = std::make_shared<const CommandTable>(ShellCommandTable());
  webview::Builder builder = MakeShellBuilder(table, ShellOptions{});
  // The whole list is compared, so an extra, missing or reordered plug-in fails.
  EXPECT_EQ(builder.PluginNames(),
            (std::vector<std::string>{"single-instance", "opener", "dialog", "deep-link"}));
}

}  // namespace
}  // namespace ondrik::shell
