#include "tools/bundle_tool.h"

#include <gtest/gtest.h>

#include "web_bundle/expiry.h"

namespace bundle_tool {
namespace {

TEST(RootElement, IsFoundOnlyAsAnElementOfThePage) {
  struct Case {
    const char* html;
    bool found;
  };
  const Case cases[] = {
      {R"(<div id="root"></div>)", true},
      {R"(<div id='root'></div>)", true},
      {"<div id=root></div>", true},
      {"<div id=root>", true},
      {R"(<main class="app" ID = "root" data-x=1>)", true},
      {R"(<div data-id="root" id="app"></div>)", false},
      {R"(<div id="Root"></div>)", false},
      {R"(<div id="root2"></div>)", false},
      {R"(<div id=" root"></div>)", false},
      {R"(<!-- <div id="root"></div> --><div id="app"></div>)", false},
      {R"(<script>document.body.innerHTML = '<div id="root"></div>'</script>)", false},
      {R"(<SCRIPT type=module>'<div id=root>'</SCRIPT><div id=root></div>)", true},
      {R"(<style>/* <p id="root"> */</style>)", false},
      {R"(<title><div id="root"></title>)", false},
      {"<p>id=\"root\"</p>", false},
      {"<!doctype html><html><body><div id=\"root\">", true},
      {R"(<div id="root)", false},
      {"<", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(has_root_element(c.html), c.found);
  }
}

TEST(OptionValues, ExpiresRolloutAndBuildNumbers) {
  using namespace std::chrono_literals;
  const auto at = *web_bundle::parse_rfc3339("2030-01-01T00:00:00Z");
  using Expires = std::optional<std::chrono::sys_seconds>;
  EXPECT_EQ(parse_expires("30d", at).value(), Expires(at + std::chrono::days(30)));
  EXPECT_EQ(parse_expires("12h", at).value(), Expires(at + 12h));
  EXPECT_EQ(parse_expires("2030-01-02T00:00:00Z", at).value(), Expires(at + 24h));
  EXPECT_EQ(parse_expires("never", at).value(), Expires{});
  for (const char* bad :
       {"0d", "-1d", "1w", "d", "030d", "36501d", "2029-12-31T23:59:59Z", "2030-01-01T00:00:00Z", "tomorrow", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_expires(bad, at).has_value());
  }
  EXPECT_EQ(parse_expires("2029-01-01T00:00:00Z", at).error(),
            "--expires 2029-01-01T00:00:00Z lies in the past: shells would refuse the manifest at once");

  EXPECT_EQ(parse_rollout("1"), 1u);
  EXPECT_EQ(parse_rollout("25%"), 25u);
  EXPECT_EQ(parse_rollout("100"), 100u);
  for (const char* bad : {"0", "101", "12.5", "-5", "05", "", "%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rollout(bad).has_value());
  }

  EXPECT_EQ(parse_build_number("0"), 0u);
  EXPECT_EQ(parse_build_number("18446744073709551615"), 18446744073709551615ULL);
  for (const char* bad : {"18446744073709551616", "-1", "1e3", "01", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_build_number(bad).has_value());
  }
}

}  // namespace
}  // namespace bundle_tool
