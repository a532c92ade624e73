/*
 * Checks how the browser switches end up in an environment variable. The table drives
 * MergeBrowserArgs directly with a short text of its own, so its rows depend only on the merge
 * rules. The later tests pin the real text that Webview2ArgumentsText builds, then send it through
 * the process environment with PrepareBrowserArgs.
 */
#include "lib/browser_args.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ondrik/shell/shell_config.h"

namespace ondrik::shell {
namespace {

// Holds no marker, so in the marker rows it is the current value alone that keeps this text from
// being appended.
const std::string kText = "--own-switch";

TEST(MergeBrowserArgs, Table) {
  struct Case {
    const char* name;
    // Unset and empty differ: nullopt gives the text alone, while "" still gets the separating
    // space in front. Bytes that are not valid UTF-8 are dropped as if the variable were unset.
    std::optional<std::string> current;
    std::string expected;
  } cases[] = {
      {"unset", std::nullopt, kText},
      {"another switch", "--foo", "--foo " + kText},
      {"empty", "", " " + kText},
      {"the marker alone", "BlockInsecurePrivateNetworkRequests",
       "BlockInsecurePrivateNetworkRequests"},
      {"the marker in an enable list", "--enable-features=A,BlockInsecurePrivateNetworkRequests",
       "--enable-features=A,BlockInsecurePrivateNetworkRequests"},
      {"marker in other letter case", "--x=blockinsecureprivatenetworkrequests",
       "--x=blockinsecureprivatenetworkrequests " + kText},
      {"not UTF-8", std::string("--a=\xFF"), kText},
      {"overlong slash", std::string("--a=\xC0\xAF"), kText},
      {"surrogate", std::string("--a=\xED\xA0\x80"), kText},
      {"truncated sequence", std::string("--a=\xE2\x82"), kText},
      {"past U+10FFFF", std::string("--a=\xF4\x90\x80\x80"), kText},
      {"valid non-ASCII", "--lang=\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
       "--lang=\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80 " + kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeBrowserArgs(c.current, kText), c.expected);
  }
}

TEST(BrowserArgs, TextHoldsTheFourSwitchesInOrder) {
  const std::string text = Webview2ArgumentsText();
  EXPECT_EQ(text,
            "--proxy-server=direct:// "
            "--proxy-bypass-list=<-loopback>;127.0.0.1;localhost;*.local;*.example.com "
            "--host-resolver-rules=MAP localhost 127.0.0.1 "
            "--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessForWorkers,"
            "PrivateNetworkAccessForWorkersWarningOnly,LocalNetworkAccessChecks");
  EXPECT_NE(text.back(), ' ');
}

TEST(BrowserArgs, PrepareSetsTheVariable) {
  // A value inherited from the calling environment would be merged in and break the first
  // comparison.
  unsetenv(kBrowserArgsVariable);
  ASSERT_TRUE(PrepareBrowserArgs().Ok());
  EXPECT_EQ(std::getenv(kBrowserArgsVariable), Webview2ArgumentsText());
  // A second run finds the marker and leaves the value alone.
  ASSERT_TRUE(PrepareBrowserArgs().Ok());
  EXPECT_EQ(std::getenv(kBrowserArgsVariable), Webview2ArgumentsText());
  // The last argument overwrites the value left above; with 0 the marker would still be there and
  // nothing would be appended.
  setenv(kBrowserArgsVariable, "--foo", 1);
  ASSERT_TRUE(PrepareBrowserArgs().Ok());
  EXPECT_EQ(std::getenv(kBrowserArgsVariable), "--foo " + Webview2ArgumentsText());
  unsetenv(kBrowserArgsVariable);
}

}  // namespace
}  // namespace ondrik::shell
