/*
 * Tests the shell against a FakeApp: settings lookup, the native info record and its JSON,
 * placeholder replacement, loggable URL forms, the external-link command, the window rules and
 * PageEvents. config_with fixes the version and identifier, so to_json output can be compared as a
 * literal. The window tests read back what the fake opener received and what the fake window did.
 * They check effects, not only return values.
 */
#include <gtest/gtest.h>

#include "framework/log.h"
#include "framework/testing/fake_app.h"
#include "shell/external_links.h"
#include "shell/loggable.h"
#include "shell/main_window.h"
#include "shell/native_info.h"
#include "shell/page_events.h"
#include "shell/settings.h"

namespace shell {
namespace {

using fw::Json;

// Only the "ornix" object that holds a string under the exact name yields a value. Each other
// shape, or a near-miss name, yields nullopt.
TEST(ShellSetting, ReadsOnlyStringMembersOfAnObjectSection) {
  struct Case {
    const char* plugins;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({})", "flavor", std::nullopt},
      {R"({"ornix":{"flavor":"beta"}})", "flavor", "beta"},
      {R"({"ornix":{"flavor":""}})", "flavor", ""},  // empty is a value
      {R"({"ornix":{"webOrigin":42}})", "webOrigin", std::nullopt},
      {R"({"ornix":{"webOrigin":{"x":1}}})", "webOrigin", std::nullopt},
      {R"({"ornix":{"webOrigin":null}})", "webOrigin", std::nullopt},
      {R"({"ornix":{"WebOrigin":"https://x"}})", "webOrigin", std::nullopt},
      {R"({"ornix":"https://x"})", "webOrigin", std::nullopt},
      {R"({"ornix":["https://x"]})", "webOrigin", std::nullopt},
      {R"({"other":{"flavor":"beta"}})", "flavor", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_setting(Json::parse(c.plugins), c.name), c.expected) << c.plugins;
}

// The version and identifier become shellVersion and appId in the expected JSON below.
fw::Config config_with(Json plugins) {
  fw::Config config;
  config.package.version = "1.0.0";
  config.package.identifier = "com.ornix.chat";
  config.plugins = std::move(plugins);
  return config;
}

TEST(NativeInfo, JsonIsCompactWithMembersInFixedOrder) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  auto info = native_info(*app, std::nullopt, {.notifications_available = false, .verbose = false});
  // Without settings the built-in origin of the test settings is used.
  std::string origin = info.web_origin;
  // capabilities lists the seven Always entries in table order. notifications is absent because it
  // is unavailable here.
  EXPECT_EQ(
      to_json(info),
      R"({"platform":"linux","shellVersion":"1.0.0","bridgeVersion":1,"flavor":"prod","webOrigin":")" + origin +
          R"(","updateOrigin":")" + origin +
          R"(","webBuild":null,"appId":"com.ornix.chat","capabilities":["openExternal","downloads","nativeLog","webBundleUpdates","deepLinks","systemAudio","print"],"verboseLogging":false})");
}

TEST(NativeInfo, SettingsNotificationsAndVerboseShapeTheRecord) {
  auto app = fw::testing::FakeApp::create(
      config_with(Json::parse(R"({"ornix":{"webOrigin":"https://w.example","flavor":""}})")));
  // The web build text is passed through unchanged.
  auto info = native_info(*app, "7 (update)", {.notifications_available = true, .verbose = true});
  EXPECT_EQ(info.web_origin, "https://w.example");
  EXPECT_EQ(info.update_origin, "https://w.example");  // follows the setting, not the built-in origin
  EXPECT_EQ(info.flavor, "");
  EXPECT_EQ(info.web_build, "7 (update)");
  EXPECT_EQ(info.capabilities.back(), "notifications");
  // Eight entries: the seven Always capabilities plus notifications, with no Never entries.
  EXPECT_EQ(info.capabilities.size(), 8u);
  EXPECT_TRUE(info.verbose_logging);
}

TEST(NativeInfo, NotificationsComeAndGoAsTheLastCapability) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  const auto without = native_info(*app, std::nullopt, {.notifications_available = false});
  const auto with = native_info(*app, std::nullopt, {.notifications_available = true});
  // Adding notifications to a record without them gives exactly native_info's list with them.
  EXPECT_EQ(with_notifications(without, true).capabilities, with.capabilities);
  EXPECT_EQ(with_notifications(with, true).capabilities, with.capabilities);  // never twice
  EXPECT_EQ(with_notifications(with, false).capabilities, without.capabilities);
  // The event's detail carries only the capabilities array, in compact JSON.
  EXPECT_EQ(
      capabilities_event_script(with_notifications(without, false)),
      "window.dispatchEvent(new CustomEvent('ornix:capabilities-changed', { detail: "
      R"x({"capabilities":["openExternal","downloads","nativeLog","webBundleUpdates","deepLinks","systemAudio","print"]} })))x");
}

TEST(NativeInfo, ControlCharactersAreEscapedSoTheJsonStaysOneLine) {
  // flavor holds a newline and U+2028. JSON escaping handles the newline, to_json's own pass
  // rewrites U+2028, and parsing gives back the original string.
  auto app = fw::testing::FakeApp::create(config_with(Json::parse(R"({"ornix":{"flavor":"a\nb\u2028"}})")));
  auto json = to_json(native_info(*app, std::nullopt, {}));
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.find("\xE2\x80\xA8"), std::string::npos);  // would end the header's line comment
  EXPECT_EQ(fw::Json::parse(json)["flavor"], "a\nb\u2028");
}

TEST(Bootstrap, EveryPlaceholderIsReplaced) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  auto info = native_info(*app, std::nullopt, {});
  // The template has two placeholders, one inside a comment, to check that every occurrence is
  // replaced and not only the first.
  auto script = prepare_bootstrap(info, "/* __ORNIX_NATIVE_INFO__ */ var info = __ORNIX_NATIVE_INFO__;");
  EXPECT_EQ(script.find("__ORNIX_NATIVE_INFO__"), std::string::npos);
  EXPECT_EQ(script, "/* " + to_json(info) + " */ var info = " + to_json(info) + ";");
  // The built-in template leaves no placeholder either.
  EXPECT_EQ(prepare_bootstrap(info).find("__ORNIX_NATIVE_INFO__"), std::string::npos);
}

TEST(Loggable, ShowsNoSecrets) {
  struct Case {
    const char* url;
    const char* shell_form;
    const char* deep_link_form;
  };
  const Case cases[] = {
      {"https://user:pw@example.com:8443/a/b?token=1#frag", "https://example.com/a/b", "https://example.com/a/b"},
      {"https://w.example/v1/file-assets/abc/report.pdf?sig=x", "https://w.example/v1/file-assets/\u2026",
       "https://w.example/v1/file-assets/abc/report.pdf"},
      {"mailto:someone@example.com", "mailto:\u2026", "mailto://someone%40example.com"},
      {"tel:+491234", "tel:\u2026", "tel://+491234"},
      {"com.ornix.chat://auth/google?code=secret&state=s", "com.ornix.chat://auth/google",
       "com.ornix.chat://auth/google"},
      {"https://example.com/chat#token=SECRET", "https://example.com/chat", "https://example.com/chat"},
      {"https://[::1]:8443/x?q", "https://[::1]/x", "https://[::1]/x"},
      {"https://user:pw@[FE80::1]/a", "https://[fe80::1]/a", "https://[fe80::1]/a"},
      {"https://example.com/@me/file-assets/t/x", "https://example.com/%40me/file-assets/\u2026",
       "https://example.com/%40me/file-assets/t/x"},
      {"https://a@b@example.com/x", "https://example.com/x", "https://example.com/x"},
      {"com.ornix.chat://au%74h/cb?code=1", "com.ornix.chat://au%74h/cb", "com.ornix.chat://au%74h/cb"},
      {"com.ornix.chat://%0Ax.example/%0A[x]", "com.ornix.chat://%0Ax.example/%0A%5Bx%5D",
       "com.ornix.chat://%0Ax.example/%0A%5Bx%5D"},
      {"com.ornix.chat:user@auth/x", "com.ornix.chat:\u2026", "com.ornix.chat://user%40auth/x"},
  };
  for (const auto& c : cases) {
    // ASSERT stops the loop at the first case that does not parse.
    auto url = fw::Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(loggable(*url), c.shell_form) << c.url;
    EXPECT_EQ(deep_link_loggable(*url), c.deep_link_form) << c.url;
  }
}

TEST(ExternalLinks, OnlyWebMailAndPhoneMayLeaveThroughTheCommand) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  struct Case {
    const char* url;
    std::optional<std::string> error;
  };
  const Case cases[] = {{"https://example.com/x", std::nullopt},
                        {"mailto:a@example.com", std::nullopt},
                        {"tel:+1", std::nullopt},
                        {"ftp://example.com/x", "refusing to open ftp URLs"},
                        {"file:///etc/passwd", "refusing to open file URLs"},
                        {"sms:+1", "refusing to open sms URLs"},
                        {"/relative", "relative URL without a base"},
                        {"https://example.com;x/y", std::nullopt},
                        {"https://a@b@example.com/x y", std::nullopt},
                        {"https://evil.com%2F%3Ftoken%3Dabc/", "invalid domain character"},
                        {"https://exa mple.com/", "invalid domain character"},
                        {"https://example.com/a\nb", "control character in URL"},
                        {"com.ornix.chat://auth;x/cb", "refusing to open com.ornix.chat URLs"}};
  for (const auto& c : cases) {
    auto result = native_open_external(*app, c.url);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.url;
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << c.url;
    }
  }
  // What leaves is the parsed form that was checked, never the text as given.
  EXPECT_EQ(app->fake_opener().opened,
            (std::vector<std::string>{"https://example.com/x", "mailto:a@example.com", "tel:+1",
                                      "https://example.com;x/y", "https://a%40b@example.com/x%20y"}));
}

TEST(WindowRules, NavigationDecidesOnTheSchemeAndHandsOffOnlyWhatParses) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  WindowRules rules{.app = app};
  std::vector<std::string> lines;
  // The observer collects every log message so the two refusal warnings can be counted. It is
  // removed before the assertions.
  int observer =
      fw::log::add_observer([&](fw::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  struct Case {
    std::string url;
    bool allowed;
    const char* opened;  // what the system is handed, if anything
  };
  const Case cases[] = {
      {"sms:+1", false, "sms:+1"},
      {"itms-apps://apps.example/x", false, "itms-apps://apps.example/x"},
      {"MsTeams://h%00/x", false, "msteams://h%00/x"},
      {"sms://%FF/", false, "sms://%FF/"},
      {"sms://exa mple/", false, nullptr},  // refused: it does not parse
      {"tel:+1\n2", false, nullptr},
      {"https://example.com/", true, nullptr},
      {"https://exa mple.com/", true, nullptr},  // the engine's business: loads fail there
      {"ornix://localhost/chat", true, nullptr},
      {"ftp://example.com/", true, nullptr},
      {"no scheme at all", true, nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(rules.on_navigation(c.url), c.allowed) << c.url;
    if (c.opened != nullptr) expected.emplace_back(c.opened);
  }
  fw::log::remove_observer(observer);
  EXPECT_EQ(app->fake_opener().opened, expected);
  // Each handed-off link that fails to parse logs exactly one warning that carries the parser's
  // error.
  EXPECT_EQ(std::ranges::count(lines, "refusing a sms link that is not a valid URL: invalid host character"), 1);
  EXPECT_EQ(std::ranges::count(lines, "refusing a tel link that is not a valid URL: control character in URL"), 1);
}

TEST(WindowRules, ExternalLoadsGoOutAndTheWindowReturnsToTheLastInAppPage) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  auto window = app->add_window("main");
  WindowRules rules{.app = app};
  rules.on_page_load(*window, "https://example.com/a", fw::PageLoad::Started);  // nothing loaded yet: app root
  rules.on_page_load(*window, "ornix://localhost/chat", fw::PageLoad::Started);
  rules.on_page_load(*window, "ornix://localhost/chat", fw::PageLoad::Finished);
  rules.on_page_load(*window, "about:blank", fw::PageLoad::Finished);
  rules.on_page_load(*window, "https://example.com/b", fw::PageLoad::Finished);  // finished: stays
  rules.on_page_load(*window, "ftp://example.com/c", fw::PageLoad::Started);     // not openable: stays
  rules.on_page_load(*window, "https://example.com/d", fw::PageLoad::Started);
  // Trace: /a goes out and the window returns to the root, because nothing has finished yet. chat
  // and then about:blank finish and are stored in turn. /b finishes, so it stays; ftp is not
  // openable. /d goes out and returns to about:blank, the last finished in-app page.
  EXPECT_EQ(app->fake_opener().opened, (std::vector<std::string>{"https://example.com/a", "https://example.com/d"}));
  EXPECT_EQ(window->actions(), (std::vector<std::string>{"navigate ornix://localhost/", "navigate about:blank"}));
}

TEST(WindowRules, NewWindowsOpenOnlyOpenableAddresses) {
  auto app = fw::testing::FakeApp::create(config_with(Json::object()));
  WindowRules rules{.app = app};
  // Only the two https URLs that parse reach the opener. sms and about are not openable, and the
  // empty text and the one with a space fail to parse.
  rules.on_new_window("sms:+1");
  rules.on_new_window("https://example.com/x");
  rules.on_new_window("about:blank");
  rules.on_new_window("");
  rules.on_new_window("https://exa mple.com/");
  rules.on_new_window("https://example.com;x/y");
  EXPECT_EQ(app->fake_opener().opened, (std::vector<std::string>{"https://example.com/x", "https://example.com;x/y"}));
}

TEST(PageEvents, WaitForAnInAppPageThatHasFinishedLoading) {
  auto config = config_with(Json::object());
  // The definition must be labelled "main"; otherwise create_main_window calls fw::fatal.
  config.windows.push_back({.label = "main", .create = fw::AutoCreate::No});
  auto app = fw::testing::FakeApp::create(config);
  auto events = std::make_shared<PageEvents>();
  // This makes the events visible to the hook that create_main_window builds through
  // app.state<PageEvents>().
  app->put_state(events);
  auto info = native_info(*app, std::nullopt, {});
  ASSERT_TRUE(create_main_window(*app, info).has_value());
  auto window = std::static_pointer_cast<fw::testing::FakeWindow>(app->window("main"));
  // load calls the page-load hook that create_main_window passed in its options, as the web view
  // would.
  const auto load = [&](const std::string& url, fw::PageLoad event) { app->last_options->hooks.page_load(url, event); };

  events->send("a");  // before the first page: held
  load("ornix://localhost/index.html", fw::PageLoad::Started);
  events->send("b");  // committed, its scripts may not have run: held
  EXPECT_EQ(window->scripts(), std::vector<std::string>{});
  load("ornix://localhost/index.html", fw::PageLoad::Finished);
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{"a", "b"}));
  events->send("c");  // loaded: at once
  EXPECT_EQ(window->scripts().back(), "c");

  // Trace: Started clears the loaded page, so d waits. The foreign and about:blank loads are not
  // on kAppScheme and keep it waiting. The next in-app Finished delivers it, so only three scripts
  // have run until then.
  load("ornix://localhost/chat", fw::PageLoad::Started);  // a reload or navigation
  events->send("d");
  load("https://example.com/", fw::PageLoad::Finished);  // a foreign page never gets them
  load("about:blank", fw::PageLoad::Finished);
  EXPECT_EQ(window->scripts().size(), 3u);
  load("ornix://localhost/chat", fw::PageLoad::Finished);
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{"a", "b", "c", "d"}));

  // News of which only the newest state matters wait as one script.
  load("ornix://localhost/chat", fw::PageLoad::Started);
  events->send_latest("caps", "caps 1");
  events->send("e");
  // caps 2 replaces caps 1 and moves behind e, so e runs before caps 2.
  events->send_latest("caps", "caps 2");
  load("ornix://localhost/chat", fw::PageLoad::Finished);
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{"a", "b", "c", "d", "e", "caps 2"}));
}

}  // namespace
}  // namespace shell
