#include "ondrik/webview/browser_switches.h"

#include <gtest/gtest.h>

namespace ondrik::webview {
namespace {

TEST(BrowserSwitchesTest, ReadsWhatWebKitOffers) {
  struct Case {
    std::string text;
    BrowserSwitches want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"--proxy-server=direct://", {true, std::nullopt, {}, {}}},
      // The shell's own four switches: only the first two have a counterpart.
      {"--proxy-server=direct:// "
       "--proxy-bypass-list=<-loopback>;127.0.0.1;localhost;*.local;*.example.com "
       "--host-resolver-rules=MAP localhost 127.0.0.1 "
       "--disable-features=BlockInsecurePrivateNetworkRequests,LocalNetworkAccessChecks",
       {true,
        std::nullopt,
        {"127.0.0.1", "localhost", "*.local", "*.example.com"},
        {"--host-resolver-rules=MAP localhost 127.0.0.1",
         "--disable-features=BlockInsecurePrivateNetworkRequests,LocalNetworkAccessChecks"}}},
      {"--proxy-server=http://10.0.0.1:3128 --proxy-bypass-list=;a;;b;",
       {false, "http://10.0.0.1:3128", {"a", "b"}, {}}},
      // A user's switch before the shell's: the later proxy switch wins.
      {"--proxy-server=http://p:1  --foo\t--proxy-server=direct://",
       {true, std::nullopt, {}, {"--foo"}}},
      {"--proxy-server=", {false, std::nullopt, {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadBrowserSwitches(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ondrik::webview
