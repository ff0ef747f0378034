/*
 * Tests fw::Url by parsing texts and checking each component, the fixed error text or the rebuilt
 * text. For https and http, the scheme and host are lowercased and the host must be a plain domain
 * or a bracketed IPv6 address. Hosts of other schemes are kept byte for byte, percent escapes
 * included. Every successful parse is parsed again from its own str() and must give the same text
 * and parts. Further cases cover scheme_of, resolve against a base, and same_origin.
 */
#include "framework/url.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(Url, ParsesComponentsWithWebRules) {
  // Only scheme and host fold case: the username "User" comes back unchanged.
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
  // mailto has no "//" after the colon, so there is no authority and host() is an empty optional
  // rather than an empty string.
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
  // A text without a colon, or one that starts with "/", has no scheme and is refused. "http:foo"
  // has a scheme but no host, which http does not allow.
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

// Any text gives a URL or a fixed error, hosts are never decoded, and what
// a URL cannot hold raw is escaped outside the host.
TEST(Url, ParsingIsTotalAndTheTextIsBuiltFromTheCheckedParts) {
  struct Case {
    std::string text;
    std::string result;  // the URL's text, or "error: …"
    const char* host = nullptr;
  };
  // Non-web hosts keep ';' and escapes such as %74, %00 and %FF, but an incomplete escape like
  // "%F" or a space is refused. Https hosts refuse escapes rather than decode them, so "au%74h"
  // never becomes "auth" and "%2F%3F" can never open a path or query. The host begins after the
  // last '@', and any earlier '@' or '\' is escaped into the userinfo, so
  // "example.com\\@evil.example" has host evil.example. IPv6 is compressed and lowercased, an
  // empty port is dropped and 0080 becomes 80.
  const Case cases[] = {
      {"com.ornix.chat://auth;x/cb", "com.ornix.chat://auth;x/cb", "auth;x"},
      {"https://example.com;x/y", "https://example.com;x/y", "example.com;x"},
      {"chat.ornix.app://au%74h/cb", "chat.ornix.app://au%74h/cb", "au%74h"},
      {"app.x://user%40x/cb", "app.x://user%40x/cb", "user%40x"},
      {"app.x://%0Ax.example/", "app.x://%0Ax.example/", "%0Ax.example"},
      {"msteams://h%00/x", "msteams://h%00/x", "h%00"},
      {"sms://%FF/", "sms://%FF/", "%FF"},
      {"sms://%F/", "error: invalid host character"},
      {"app.x://a b/", "error: invalid host character"},
      {"https://au%74h.example/", "error: invalid domain character"},
      {"https://evil.com%2F%3Ftoken%3Dabc/", "error: invalid domain character"},
      {"https://%0Ax.example/", "error: invalid domain character"},
      {"https://exa mple.com/x", "error: invalid domain character"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "error: invalid domain character"},
      {"HTTPS://Example.COM", "https://example.com/", "example.com"},
      {"https://a@b@example.com/", "https://a%40b@example.com/", "example.com"},
      {"https://example.com\\@evil.example/", "https://example.com%5C@evil.example/", "evil.example"},
      {"https://[0:0::1]:8080/x", "https://[::1]:8080/x", "[::1]"},
      {"https://[FE80::A]/", "https://[fe80::a]/", "[fe80::a]"},
      {"https://[::1/", "error: invalid IPv6 address"},
      {"https://[zz]/", "error: invalid IPv6 address"},
      {"https://[::1]x/", "error: invalid IPv6 address"},
      {"https://[]/", "error: invalid IPv6 address"},
      {"https://example.com:/", "https://example.com/", "example.com"},
      {"https://example.com:0080/", "https://example.com:80/", "example.com"},
      {"https://example.com:65536/", "error: invalid port"},
      {"https://example.com:8a/", "error: invalid port"},
      {"https://example.com:1:2/", "error: invalid port"},
      {"https://example.com/a b?c d\"#e f#g", "https://example.com/a%20b?c%20d%22#e%20f%23g", "example.com"},
      {"https://example.com/\xC3\xBC{|}", "https://example.com/%C3%BC%7B%7C%7D", "example.com"},
      {"https://example.com/a%zz", "https://example.com/a%zz", "example.com"},
      {std::string("https://example.com/a\nb"), "error: control character in URL"},
      {std::string("https://example.com/a\x7F"), "error: control character in URL"},
      {std::string("app.x://auth\0/x", 15), "error: control character in URL"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"", "error: relative URL without a base"},
      {":x", "error: relative URL without a base"},
      {"1a:x", "error: relative URL without a base"},
      {" https://example.com/", "error: relative URL without a base"},
  };
  // Each success is also parsed again from its own text, so str() must be a fixed point:
  // re-parsing it changes neither the text nor the host, username or path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    if (c.result.starts_with("error: ")) {
      // The streamed message is evaluated only when the assertion fails, which means url holds a
      // value, so dereferencing it here does not read an error as a URL.
      ASSERT_FALSE(url.has_value()) << url->str();
      EXPECT_EQ("error: " + url.error(), c.result);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->str(), c.result);
    if (c.host != nullptr)
      EXPECT_EQ(url->host(), c.host);
    else
      EXPECT_FALSE(url->host().has_value());
    auto again = Url::parse(url->str());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->str(), url->str());
    EXPECT_EQ(again->host(), url->host());
    EXPECT_EQ(again->username(), url->username());
    EXPECT_EQ(again->path(), url->path());
  }
}

// scheme_of lowercases a valid scheme and ignores everything after the colon, so spaces and
// control characters there do not matter. An empty, digit-first or space-containing scheme, or a
// missing colon, gives "".
TEST(Url, TheSchemeCanBeReadFromAnyText) {
  struct Case {
    std::string_view text;
    std::string_view scheme;
  };
  const Case cases[] = {{"MsTeams://h%00/x", "msteams"},
                        {"sms://exa mple/\n", "sms"},
                        {"tel:", "tel"},
                        {"/relative", ""},
                        {"a b:c", ""},
                        {"1a:x", ""},
                        {"", ""},
                        {"no-colon", ""}};
  for (const auto& c : cases) EXPECT_EQ(Url::scheme_of(c.text), c.scheme) << c.text;
}

// The base path ends in '/', so a bare name is appended to "/builds/". Dot segments beyond the
// root stop at "/". A "//" reference replaces the host but keeps https. An empty reference gives
// the base itself.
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
                        {"https://cdn.example/x", "https://cdn.example/x"},
                        {"../../../../x", "https://updates.example.com/x"},
                        {"./a/./b/../c?q#f", "https://updates.example.com/builds/a/c?q#f"},
                        {"?v=2", "https://updates.example.com/builds/?v=2"},
                        {"", "https://updates.example.com/builds/"},
                        {"a b", "https://updates.example.com/builds/a%20b"}};
  for (const auto& c : cases) {
    auto url = Url::resolve(base, c.reference);
    ASSERT_TRUE(url.has_value()) << c.reference;
    EXPECT_EQ(url->str(), c.expected);
  }
  // A host taken from a reference passes the same domain checks as one parsed directly, so an
  // escaped '/' is still refused.
  EXPECT_EQ(Url::resolve(base, "//evil.example%2F/x").error(), "invalid domain character");
  EXPECT_EQ(Url::resolve(base, "a\nb").error(), "control character in URL");
  // Without an authority a resolved path never reads as one.
  EXPECT_EQ(Url::resolve(*Url::parse("app.x:a"), "/.//x")->str(), "app.x:/.//x");
}

// An empty username is kept together with its password, so the text still shows ":secret@".
TEST(Url, PasswordWithoutUserIsKept) {
  auto url = Url::parse("app.x://:secret@auth/cb");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->username(), "");
  EXPECT_EQ(url->password(), "secret");
  EXPECT_EQ(url->str(), "app.x://:secret@auth/cb");
}

// An omitted port equals https's 443. A different scheme, or a host that merely starts with the
// same name, is a different origin.
TEST(Url, SameOriginUsesDefaultPorts) {
  EXPECT_TRUE(Url::parse("https://a.example/x")->same_origin(*Url::parse("https://a.example:443/y")));
  EXPECT_FALSE(Url::parse("https://a.example/x")->same_origin(*Url::parse("http://a.example/x")));
  EXPECT_FALSE(Url::parse("https://a.example/x")->same_origin(*Url::parse("https://a.example.evil/x")));
}

}  // namespace
}  // namespace fw
