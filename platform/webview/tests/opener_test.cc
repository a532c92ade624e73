/*
 * Checks OpenerTakes with a table of navigation requests, each naming a link kind, an address, a
 * mouse button and the keys held. A row runs under its own trace name, so a failure tells which
 * combination went wrong.
 */
#include "ondrik/webview/opener.h"

#include <gtest/gtest.h>

namespace ondrik::webview {
namespace {

TEST(Opener, TakesOnlyQualifyingPrimaryClicks) {
  using K = NavigationKind;
  struct Case {
    const char* name;
    // After kind and address come the button number, then ctrl, shift, alt and meta in that order;
    // a row stops at the last one it needs. Ctrl with alt ends in 1, true, false, true and is
    // refused, although ctrl alone is taken.
    NavigationRequest request;
    bool takes;
  } cases[] = {
      {"blank target https", {K::kNewWindow, "https://example.test/", 1}, true},
      {"blank target mailto", {K::kNewWindow, "mailto:a@example.test", 1}, true},
      {"blank target tel", {K::kNewWindow, "tel:+100", 1}, true},
      {"blank target upper-case scheme", {K::kNewWindow, "HTTP://example.test/", 1}, true},
      {"ctrl click http", {K::kLinkClick, "http://example.test/", 1, true}, true},
      {"shift click http", {K::kLinkClick, "http://example.test/", 1, false, true}, true},
      {"plain click stays in the view", {K::kLinkClick, "http://example.test/", 1}, false},
      {"ctrl click with alt", {K::kLinkClick, "http://example.test/", 1, true, false, true}, false},
      {"ctrl click with meta",
       {K::kLinkClick, "http://example.test/", 1, true, false, false, true},
       false},
      {"middle button", {K::kNewWindow, "https://example.test/", 2}, false},
      {"no button (script)", {K::kNewWindow, "https://example.test/", 0}, false},
      {"ftp scheme", {K::kNewWindow, "ftp://example.test/", 1}, false},
      {"file scheme", {K::kNewWindow, "file:///etc/passwd", 1}, false},
      {"app scheme", {K::kLinkClick, "ondrik://localhost/", 1, true}, false},
      {"javascript", {K::kNewWindow, "javascript:alert(1)", 1}, false},
      {"other navigation", {K::kOther, "https://example.test/", 1, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenerTakes(c.request), c.takes);
  }
}

}  // namespace
}  // namespace ondrik::webview
