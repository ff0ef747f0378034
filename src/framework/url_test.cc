#include "framework/url.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(Url, ParsesComponentsWithWebRules) {
  auto url = Url::parse("HTTPS://User:pw@Example.COM:8443/a/b?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
}

TEST(Url, HostRulesDependOnTheScheme) {
  auto mail = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->host().has_value());
  // Hosts of other schemes keep their case: deep links compare them exactly.
  auto link = Url::parse("COM.Ornix.Chat://AUTH/x");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->scheme(), "com.ornix.chat");
  EXPECT_EQ(link->host(), "AUTH");
}

TEST(Url, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {{"/relative/path", "relative URL without a base"},
                        {"report.pdf", "relative URL without a base"},
                        {"https://", "empty host"},
                        {"http:foo", "empty host"}};
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_FALSE(url.has_value()) << c.text;
    EXPECT_EQ(url.error(), c.error) << c.text;
  }
}

TEST(Url, ResolvesReferencesByRfc3986) {
  auto base = *Url::parse("https://updates.example.com/builds/");
  struct Case {
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {{"web-42.tar.gz", "https://updates.example.com/builds/web-42.tar.gz"},
                        {"/other/a.tgz", "https://updates.example.com/other/a.tgz"},
                        {"../up.tgz", "https://updates.example.com/up.tgz"},
                        {"//evil.example/x", "https://evil.example/x"},
                        {"https://cdn.example/x", "https://cdn.example/x"}};
  for (const auto& c : cases) {
    auto url = Url::resolve(base, c.reference);
    ASSERT_TRUE(url.has_value()) << c.reference;
    EXPECT_EQ(url->str(), c.expected);
  }
}

TEST(Url, PasswordWithoutUserIsKept) {
  auto url = Url::parse("app.x://:secret@auth/cb");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->username(), "");
  EXPECT_EQ(url->password(), "secret");
  EXPECT_EQ(url->str(), "app.x://:secret@auth/cb");
}

TEST(Url, SameOriginUsesDefaultPorts) {
  EXPECT_TRUE(Url::parse("https://a.example/x")->same_origin(*Url::parse("https://a.example:443/y")));
  EXPECT_FALSE(Url::parse("https://a.example/x")->same_origin(*Url::parse("http://a.example/x")));
  EXPECT_FALSE(Url::parse("https://a.example/x")->same_origin(*Url::parse("https://a.example.evil/x")));
}

}  // namespace
}  // namespace fw
