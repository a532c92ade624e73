#include "ondrik/webview/authority.h"

#include <gtest/gtest.h>

namespace ondrik::webview {
namespace {

TEST(UrlPattern, MatchesSchemeHostAndPortOnly) {
  auto pattern = UrlPattern::parse("http://127.0.0.1:18599/*");
  ASSERT_TRUE(pattern.ok()) << pattern.error();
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
    EXPECT_EQ(pattern->matches(c.uri), c.match);
  }
}

TEST(UrlPattern, DefaultPortIsImplied) {
  auto pattern = UrlPattern::parse("http://example.test/*");
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(pattern->matches("http://example.test:80/a"));
  EXPECT_TRUE(pattern->matches("http://EXAMPLE.test/a"));
  EXPECT_FALSE(pattern->matches("http://example.test:8080/a"));
}

TEST(UrlPattern, RejectsPatternsItCannotHonour) {
  for (const char* text : {"", "127.0.0.1:18599/*", "http://127.0.0.1:18599/app/*",
                           "http://127.0.0.1:18599/", "http:///*"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UrlPattern::parse(text).ok());
  }
}

TEST(ClassifyPage, LocalOnlyForTheLayersScheme) {
  EXPECT_TRUE(classify_page("ondrik://localhost/index.html", "ondrik").local);
  EXPECT_TRUE(classify_page("ONDRIK://localhost/", "ondrik").local);
  EXPECT_FALSE(classify_page("http://127.0.0.1:18599/", "ondrik").local);
  EXPECT_FALSE(classify_page("ondrikx://localhost/", "ondrik").local);
  EXPECT_FALSE(classify_page("", "ondrik").local);
  EXPECT_EQ(classify_page("http://a/", "ondrik").uri, "http://a/");
}

}  // namespace
}  // namespace ondrik::webview
