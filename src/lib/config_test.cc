#include "lib/config.h"

#include <gtest/gtest.h>

#include "framework/testing/fake_app.h"
#include "lib/commands.h"
#include "lib/startup.h"

namespace lib {
namespace {

BuildSettings good_settings() {
  return {.app_id = "com.ornix.chat",
          .web_origin = "https://chat.example",
          .update_origin = "",
          .flavor = "prod",
          .manifest_public_key = ""};
}

TEST(Config, HoldsTheOneMainWindowAndThePluginSettings) {
  auto config = app_config(good_settings());
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& main = config->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "ORNIX Chat");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 840);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 560);
  EXPECT_EQ(main.create, fw::AutoCreate::No);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(config->plugins["deep-link"]["desktop"]["schemes"], fw::Json::array({"com.ornix.chat"}));
  EXPECT_EQ(config->plugins["ornix"], fw::Json::parse(R"({"flavor":"prod","webOrigin":"https://chat.example"})"));
  EXPECT_EQ(config->package.version, "1.0.0");
  // Shipped builds serve their web builds, never a development server.
  EXPECT_EQ(config->dev_server, "");
}

TEST(Config, TheDevelopmentShellServesFromThisMachineOnly) {
  auto dev = good_settings();
  dev.dev_server = "http://127.0.0.1:5173/";
  auto config = app_config(dev);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->dev_server, "http://127.0.0.1:5173");
  dev.dev_server = "http://10.0.0.2:5173";
  auto elsewhere = app_config(dev);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), "development server http://10.0.0.2:5173: must be on this machine (a loopback address)");
}

TEST(Config, UnusableSettingsFailTheContext) {
  struct Case {
    BuildSettings settings;
  };
  auto bad_id = good_settings();
  bad_id.app_id = "";
  auto bad_origin = good_settings();
  bad_origin.web_origin = "chat.example";
  auto bad_update = good_settings();
  bad_update.update_origin = "ftp://x.example";
  for (const auto& s : {bad_id, bad_origin, bad_update}) EXPECT_FALSE(app_config(s).has_value());
}

TEST(ConfigDeathTest, AContextThatCannotBeBuiltExitsWith101) {
  auto bad = good_settings();
  bad.web_origin = "not a url";
  EXPECT_EXIT(build_context_or_exit(bad), ::testing::ExitedWithCode(101), "context failed during creation");
}

TEST(CommandTable, HasEveryCommandOnceWithItsMode) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 17u);
  int async = 0;
  for (const auto& c : table) async += c.mode == Mode::Async ? 1 : 0;
  EXPECT_EQ(async, 5);
  // Starting the audio tap waits for the sound server: off the main thread,
  // and never overtaken by the stop that follows it.
  for (const auto& c : table) {
    bool audio_control = c.name == "system_audio_start" || c.name == "system_audio_stop";
    EXPECT_EQ(c.mode == Mode::InOrder, audio_control) << c.name;
  }
}

class RecordingResponder : public fw::Responder {
 public:
  void resolve(fw::OrderedJson v) override { resolved = fw::Json(v); }
  void reject(fw::Json v) override { rejected = std::move(v); }
  std::optional<fw::Json> resolved, rejected;
};

TEST(Dispatch, ExactNamesOnlyAndArgumentErrorsRejectBeforeTheBody) {
  auto app = fw::testing::FakeApp::create();
  auto responder = std::make_shared<RecordingResponder>();
  fw::Invoke unknown{.command = "Native_Log", .app = app, .responder = responder};
  EXPECT_FALSE(dispatch(unknown));

  fw::Invoke bad{.command = "native_log", .args = {{"level", "warn"}}, .app = app, .responder = responder};
  EXPECT_TRUE(dispatch(bad));
  ASSERT_TRUE(responder->rejected.has_value());
  EXPECT_NE(responder->rejected->get<std::string>().find("message"), std::string::npos);

  auto ok = std::make_shared<RecordingResponder>();
  fw::Invoke good{.command = "native_log",
                  .args = {{"level", "warn"}, {"message", "hi"}, {"extra", 1}},
                  .app = app,
                  .responder = ok};
  EXPECT_TRUE(dispatch(good));
  EXPECT_EQ(ok->resolved, fw::Json(nullptr));
}

}  // namespace
}  // namespace lib
