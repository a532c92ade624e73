/*
 * Checks how a URL pattern is parsed and matched, and how a page address is classed as local or
 * not. The tests pass literal strings to UrlPattern::Parse, Matches and ClassifyPage and share no
 * state. Components are compared whole, so a scheme, host or port that merely begins with the
 * expected text must not match.
 */
#include "ondrik/webview/authority.h"

#include <gtest/gtest.h>

namespace ondrik::webview {
namespace {

TEST(UrlPattern, MatchesSchemeHostAndPortOnly) {
  auto pattern = UrlPattern::Parse("http://127.0.0.1:18599/*");
  ASSERT_TRUE(pattern.Ok()) << pattern.ErrorText();
  struct Case {
    const char* uri;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:18599/", true},
      {"http://127.0.0.1:18599", true},
      {"http://127.0.0.1:18599/portal/v2?x=1#frag", true},
      {"HTTP://127.0.0.1:18599/", true},
      {"http://127.0.0.1:18600/", false},
      {"https://127.0.0.1:18599/", false},
      {"http://127.0.0.1:18599.example/", false},
      {"http://127.0.0.1.example:18599/", false},
      {"http://[::1]:18599/", false},
      {"http://127.0.0.1:5199/", false},
      {"http://localhost:18599/", false},
      {"http://127.0.0.1/", false},
      {"ondrik://localhost/index.html", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(pattern->Matches(c.uri), c.match);
  }
}

// Without a port the pattern stands for port 80 under http, so an explicit :80 matches while :8080
// does not. Host case is ignored.
TEST(UrlPattern, DefaultPortIsImplied) {
  auto pattern = UrlPattern::Parse("http://example.test/*");
  ASSERT_TRUE(pattern.Ok());
  EXPECT_TRUE(pattern->Matches("http://example.test:80/a"));
  EXPECT_TRUE(pattern->Matches("http://EXAMPLE.test/a"));
  EXPECT_FALSE(pattern->Matches("http://example.test:8080/a"));
}

TEST(UrlPattern, RejectsPatternsItCannotHonour) {
  // In order: no text, no scheme, a path before the star, no star, and an empty host.
  for (const char* text : {"", "127.0.0.1:18599/*", "http://127.0.0.1:18599/app/*",
                           "http://127.0.0.1:18599/", "http:///*"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UrlPattern::Parse(text).Ok());
  }
}

TEST(ClassifyPage, LocalOnlyForTheLayersScheme) {
  EXPECT_TRUE(ClassifyPage("ondrik://localhost/index.html", "ondrik").local);
  EXPECT_TRUE(ClassifyPage("ONDRIK://localhost/", "ondrik").local);
  EXPECT_FALSE(ClassifyPage("http://127.0.0.1:18599/", "ondrik").local);
  // "ondrikx" begins with "ondrik", so a prefix comparison would wrongly make this page local.
  EXPECT_FALSE(ClassifyPage("ondrikx://localhost/", "ondrik").local);
  EXPECT_FALSE(ClassifyPage("", "ondrik").local);
  EXPECT_EQ(ClassifyPage("http://a/", "ondrik").uri, "http://a/");
}

}  // namespace
}  // namespace ondrik::webview
