#include "deep_link/deep_link.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/log.h"
#include "framework/testing/fake_app.h"

namespace deep_link {
namespace {

using fw::testing::FakeApp;
using fw::testing::FakeWindow;

constexpr const char* kCallback = "window.__ORNIX_NATIVE_OPEN_URL__ && window.__ORNIX_NATIVE_OPEN_URL__()";

class DeepLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::Config config;
    config.package.identifier = "com.ornix.chat";
    app = FakeApp::create(config);
    urls = std::make_shared<OpenUrls>();
    app->put_state(urls);
    window = app->add_window("main");
    observer = fw::log::add_observer([this](fw::log::Level level, std::string_view target, std::string_view message) {
      if (target == "ornix_chat_lib::deep_link")
        lines.push_back(std::string(fw::log::level_name(level)) + " " + std::string(message));
    });
  }
  void TearDown() override { fw::log::remove_observer(observer); }

  void event(const std::vector<std::string>& texts) { app->emit("deep-link://new-url", fw::Json(texts).dump()); }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<OpenUrls> urls;
  std::shared_ptr<FakeWindow> window;
  int observer = 0;
  std::vector<std::string> lines;
};

TEST(AcceptedUrl, SchemeHostUserAndPortRules) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"com.ornix.chat://auth/callback?code=1&state=2", true},
      {"com.ornix.chat://mcp/authorized#x", true},
      {"COM.Ornix.CHAT://auth/callback", true},
      {"com.ornix.chat://auth", true},
      {"com.ornix.chat://AUTH/callback", false},
      {"com.ornix.chat://authx/callback", false},
      {"com.ornix.chat://other/callback", false},
      {"com.ornix.chat:auth/callback", false},
      {"com.ornix.chat:///auth", false},
      {"com.ornix.chat://user@auth/callback", false},
      {"com.ornix.chat://user:secret@auth/callback", false},
      {"com.ornix.chat://:secret@auth/callback", false},
      {"com.ornix.chat://auth:443/callback", false},
      {"com.ornix.chats://auth/callback", false},
      {"com.ornix.cha://auth/callback", false},
      {"https://auth/callback", false},
      {"com.ornix.chat://au%74h/callback", false},  // an escape is never decoded into "auth"
      {"com.ornix.chat://%61uth/callback", false},
      {"com.ornix.chat://auth;x/cb", false},
      {"com.ornix.chat://auth%2F/cb", false},
      {"com.ornix.chat://user%40x@auth/cb", false},
      {"com.ornix.chat://a@b@auth/cb", false},
      {"com.ornix.chat://auth:/cb", true},  // an empty port is no port
      {"com.ornix.chat://[::1]/cb", false},
  };
  for (const auto& c : cases) {
    auto url = fw::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(accepted(*url, "com.ornix.chat"), c.accepted) << c.url;
  }
}

TEST_F(DeepLinks, AcceptedLinkIsQueuedOnceWindowRaisedAndCallbackRun) {
  listen(*app);
  event({"com.ornix.chat://auth/callback?code=secret&state=s"});
  EXPECT_EQ(window->actions(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{kCallback}));
  EXPECT_EQ(native_take_open_urls(*urls),
            (std::vector<std::string>{"com.ornix.chat://auth/callback?code=secret&state=s"}));
  EXPECT_TRUE(native_take_open_urls(*urls).empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO link into the app: com.ornix.chat://auth/callback"}));

  // Delivered again while it is among the recent links: dropped silently.
  event({"com.ornix.chat://auth/callback?code=secret&state=s"});
  EXPECT_TRUE(native_take_open_urls(*urls).empty());
  EXPECT_EQ(window->scripts().size(), 1u);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DeepLinks, RejectedLinksLogNoQueryAndChangeNothing) {
  listen(*app);
  event({"com.ornix.chat://AUTH/cb?token=secret#frag", "com.ornix.chat://user:pw@auth/cb?token=secret",
         "https://example.com:8443/path?token=secret"});
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN ignoring link com.ornix.chat://AUTH/cb",
                                             "WARN ignoring link com.ornix.chat://auth/cb",
                                             "WARN ignoring link https://example.com/path"}));
  EXPECT_TRUE(window->actions().empty());
  EXPECT_TRUE(window->scripts().empty());
  EXPECT_TRUE(native_take_open_urls(*urls).empty());
}

TEST_F(DeepLinks, HostileLinksAreRefusedOrQueuedInTheirCheckedForm) {
  app->current_urls = std::vector<std::string>{"com.ornix.chat://auth/\ncb", "com.ornix.chat://auth;x/cb"};
  listen(*app);
  event({"com.ornix.chat://%0Aau%74h/x?token=secret", "COM.ORNIX.CHAT://auth/a b?x=\"1\"#\xC3\xBC"});
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN ignoring a launch link that is not a URL: control character in URL",
                                             "WARN ignoring link com.ornix.chat://auth;x/cb",
                                             "WARN ignoring link com.ornix.chat://%0Aau%74h/x",
                                             "INFO link into the app: com.ornix.chat://auth/a%20b"}));
  EXPECT_EQ(native_take_open_urls(*urls), (std::vector<std::string>{"com.ornix.chat://auth/a%20b?x=%221%22#%C3%BC"}));
}

TEST_F(DeepLinks, EventPayloadsThatAreNotArraysOfUrlsAreIgnoredSilently) {
  listen(*app);
  for (const char* payload : {"not json", "{\"url\":\"com.ornix.chat://auth/x\"}", "\"com.ornix.chat://auth/x\"",
                              "[\"com.ornix.chat://auth/x\", 5]", "[\"com.ornix.chat://auth/x\", \"relative\"]"}) {
    app->emit("deep-link://new-url", payload);
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(native_take_open_urls(*urls).empty());
  app->emit("deep-link://new-url", "[]");
  EXPECT_TRUE(window->scripts().empty());
}

TEST_F(DeepLinks, LaunchLinkAndTheSameLinkAsEventGiveOneEntry) {
  app->current_urls = std::vector<std::string>{"com.ornix.chat://auth/start?code=1"};
  listen(*app);
  event({"com.ornix.chat://auth/start?code=1"});
  EXPECT_EQ(native_take_open_urls(*urls), (std::vector<std::string>{"com.ornix.chat://auth/start?code=1"}));
  EXPECT_EQ(window->scripts().size(), 1u);
}

TEST_F(DeepLinks, LaunchLinkReadErrorIsLoggedAndNoLaunchLinksIsQuiet) {
  app->current_urls = std::unexpected(std::string("no store"));
  listen(*app);
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN could not read the launch link: no store"}));
  // The listener is registered all the same.
  event({"com.ornix.chat://mcp/x"});
  EXPECT_EQ(native_take_open_urls(*urls).size(), 1u);

  auto quiet = FakeApp::create(app->config());
  quiet->put_state(std::make_shared<OpenUrls>());
  auto quiet_window = quiet->add_window("main");
  lines.clear();
  listen(*quiet);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(quiet_window->actions().empty());
}

TEST_F(DeepLinks, PendingQueueKeepsEightAndRecentListThirtyTwo) {
  listen(*app);
  for (int i = 0; i < 10; ++i) event({"com.ornix.chat://auth/" + std::to_string(i)});
  auto taken = native_take_open_urls(*urls);
  ASSERT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken.front(), "com.ornix.chat://auth/2");
  EXPECT_EQ(taken.back(), "com.ornix.chat://auth/9");

  // 33 distinct links push the first one out of the recent list.
  for (int i = 10; i < 33; ++i) event({"com.ornix.chat://auth/" + std::to_string(i)});
  native_take_open_urls(*urls);
  event({"com.ornix.chat://auth/1"});  // still recent
  EXPECT_TRUE(native_take_open_urls(*urls).empty());
  event({"com.ornix.chat://auth/0"});  // left the list: accepted again
  EXPECT_EQ(native_take_open_urls(*urls), (std::vector<std::string>{"com.ornix.chat://auth/0"}));
}

TEST_F(DeepLinks, WithoutMainWindowLinksWaitInTheQueue) {
  auto bare = FakeApp::create(app->config());
  auto bare_urls = std::make_shared<OpenUrls>();
  bare->put_state(bare_urls);
  deliver(*bare, {*fw::Url::parse("com.ornix.chat://auth/a"), *fw::Url::parse("com.ornix.chat://mcp/b")});
  EXPECT_EQ(native_take_open_urls(*bare_urls),
            (std::vector<std::string>{"com.ornix.chat://auth/a", "com.ornix.chat://mcp/b"}));
}

TEST_F(DeepLinks, OneCallbackPerDeliveryWithSeveralLinks) {
  listen(*app);
  event({"com.ornix.chat://auth/a", "https://x/y", "com.ornix.chat://mcp/b"});
  EXPECT_EQ(window->scripts().size(), 1u);
  EXPECT_EQ(native_take_open_urls(*urls),
            (std::vector<std::string>{"com.ornix.chat://auth/a", "com.ornix.chat://mcp/b"}));
}

}  // namespace
}  // namespace deep_link
