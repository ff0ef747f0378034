#include "lib/config.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "framework/command.h"
#include "framework/testing/fake_app.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "shell/bootstrap_script.h"
#include "shell/downloads.h"

namespace fw {
std::string_view core_api_script();  // embedded in the framework
}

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

// The modes are the rule that keeps the main loop free: bodies that wait
// run on workers, and the audio tap's start and stop keep their order.
TEST(Registry, WaitingBodiesRunOffTheMainLoopAndAudioControlInOrder) {
  std::map<std::string_view, fw::Mode> modes;
  for (const auto& c : app_commands()) modes[c.name] = c.mode;
  for (std::string_view name :
       {"native_notifications_show", "native_notifications_permission", "native_notifications_request_permission",
        "native_notifications_push_token", "native_apple_sign_in"})
    EXPECT_EQ(modes.at(name), fw::Mode::Async) << name;
  for (std::string_view name : {"system_audio_start", "system_audio_stop"})
    EXPECT_EQ(modes.at(name), fw::Mode::InOrder) << name;
  EXPECT_EQ(modes.at("system_audio_peak"), fw::Mode::Sync);
}

// The application's own commands need no grant; everything the framework
// offers is a plugin command that the capability grants, and nothing of the
// log or deep-link plugins and no window command that changes state (but the
// maximise toggle) is there at all.
TEST(Registry, GrantsFollowFromTheRowsAndNothingElseIsReachable) {
  for (const auto* c : registry().rows()) {
    const bool plugin = c->name.starts_with("plugin:");
    EXPECT_EQ(c->grant, plugin ? fw::Grant::Capability : fw::Grant::App) << c->name;
    EXPECT_NE(c->run, nullptr) << c->name;
    EXPECT_FALSE(c->name.starts_with("plugin:log|") || c->name.starts_with("plugin:deep-link|")) << c->name;
    if (c->name.starts_with("plugin:window|")) {
      static const std::set<std::string_view> kReadOnly = {
          "list", "title", "theme",    "scale_factor",    "position",
          "size", "state", "monitors", "cursor_position", "toggle_maximize"};
      EXPECT_TRUE(kReadOnly.contains(c->short_name())) << c->name;
    }
  }
  EXPECT_NE(registry().find("plugin:opener|open_url"), nullptr);
  EXPECT_EQ(registry().find("Native_Log"), nullptr);
}

// The page-side promise API of the framework's commands names each command
// and its arguments by hand; each must be a row that declares them.
TEST(Registry, ThePageSideCoreApiCallsOnlyDeclaredCommandsAndArguments) {
  const std::string script(fw::core_api_script());
  const std::regex call(R"((invoke|listen|query)\('(\w+)', '(\w+)'(, \{([^}]*)\})?)");
  const std::regex key(R"((?:^|,)\s*(\w+):)");
  int calls = 0;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string name = "plugin:" + (*it)[2].str() + "|" + (*it)[3].str();
    const fw::Command* command = registry().find(name);
    ASSERT_NE(command, nullptr) << name;
    ++calls;
    const std::string keys = (*it)[5].str();
    for (auto k = std::sregex_iterator(keys.begin(), keys.end(), key); k != std::sregex_iterator(); ++k) {
      const auto params = command->params.list();
      EXPECT_TRUE(std::ranges::any_of(params, [&](const fw::Param& p) { return p.key == (*k)[1].str(); }))
          << name << " has no argument " << (*k)[1];
    }
    if ((*it)[1] == "query") {
      EXPECT_EQ(command->params.list().size(), 1u) << name;
    }
  }
  EXPECT_GT(calls, 40);
}

// The shell's own page script is not type-checked against the registry as the
// web client is: a row renamed or given another argument would only show as a
// call that fails, which the script ignores (no native log, no web build ever
// confirmed). Each call must name a row, only its arguments and all it requires.
TEST(Registry, TheBootstrapScriptCallsOnlyDeclaredCommandsWithTheirArguments) {
  const std::string script(shell::bootstrap_script());
  const std::regex call(R"(invoke\('(\w+)', \{([^}]*)\}\))");
  const std::regex key(R"((?:^|,)\s*(\w+):)");
  std::set<std::string> called;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    const fw::Command* command = registry().find(name);
    ASSERT_NE(command, nullptr) << name;
    called.insert(name);
    const std::string keys = (*it)[2].str();
    std::set<std::string> passed;
    for (auto k = std::sregex_iterator(keys.begin(), keys.end(), key); k != std::sregex_iterator(); ++k)
      passed.insert((*k)[1].str());
    for (const auto& k : passed) {
      EXPECT_TRUE(std::ranges::any_of(command->params.list(), [&](const fw::Param& p) { return p.key == k; }))
          << name << " has no argument " << k;
    }
    for (const fw::Param& p : command->params.list()) {
      if (p.presence == fw::Presence::Required) {
        EXPECT_TRUE(passed.contains(std::string(p.key))) << name << " needs " << p.key;
      }
    }
  }
  // Every command the script calls, so that a call the pattern misses fails here.
  const std::set<std::string> expected = {"native_log", "native_open_external", "native_print",
                                          "native_reveal_download", "native_web_ready"};
  EXPECT_EQ(called, expected);
}

class RecordingResponder : public fw::Responder {
 public:
  void resolve(fw::OrderedJson v) override { resolved = fw::Json(v); }
  void reject(fw::Json v) override { rejected = std::move(v); }
  std::optional<fw::Json> resolved, rejected;
};

TEST(Dispatch, ArgumentErrorsRejectBeforeTheBodyAndExtraMembersAreIgnored) {
  auto app = fw::testing::FakeApp::create();
  const fw::Command& log = *registry().find("native_log");
  auto bad = std::make_shared<RecordingResponder>();
  fw::dispatch(log, {.command = "native_log", .args = {{"level", "warn"}}, .app = app, .responder = bad});
  ASSERT_TRUE(bad->rejected.has_value());
  EXPECT_EQ(bad->rejected->get<std::string>(),
            "invalid args `message` for command `native_log`: command is missing the required key");

  auto ok = std::make_shared<RecordingResponder>();
  fw::dispatch(log, {.command = "native_log",
                     .args = {{"level", "warn"}, {"message", std::string("h\0i", 3)}, {"extra", 1}},
                     .app = app,
                     .responder = ok});
  EXPECT_EQ(ok->resolved, fw::Json(nullptr));

  // -1 and 1.5 are no download ids; the body never runs.
  app->put_state(std::make_shared<shell::Downloads>());
  const fw::Command& reveal = *registry().find("native_reveal_download");
  for (const auto& id : {fw::Json(-1), fw::Json(1.5), fw::Json("1")}) {
    auto refused = std::make_shared<RecordingResponder>();
    fw::dispatch(reveal, {.command = "native_reveal_download", .args = {{"id", id}}, .app = app, .responder = refused});
    ASSERT_TRUE(refused->rejected.has_value()) << id;
    EXPECT_EQ(refused->rejected->get<std::string>(),
              "invalid args `id` for command `native_reveal_download`: expected an unsigned integer");
  }
}

}  // namespace
}  // namespace lib
