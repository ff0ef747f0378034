/*
 * Tests the opener's command rows by running each row's body against a fake app, with a responder
 * that keeps whatever answer comes back through it. `run_row` finds a row by name, builds the
 * `Invoke` and `Args` as the bridge would, and returns either the body's direct answer or the one
 * kept later. Each case checks both the error text and what the fake opener was actually asked to
 * open or reveal.
 */
#include <optional>

#include <gtest/gtest.h>

#include "framework/args.h"
#include "framework/command.h"
#include "framework/core/commands.h"
#include "framework/testing/fake_app.h"

namespace fw {
namespace {

// What the opener's fake handler answered through, synchronously.
class Kept final : public Responder {
 public:
  // Any resolved value is stored as a null answer, the result both opener rows declare.
  void resolve(OrderedJson) override { answer = Answer(OrderedJson(nullptr)); }
  void reject(Json value) override { answer = std::unexpected(value.get<std::string>()); }
  std::optional<Answer> answer;
};

// Runs an opener row's body with `args`, as the bridge does once it has
// admitted the call; a body that answers later has answered by the time the
// fake handler returns.
Answer run_row(const std::shared_ptr<testing::FakeApp>& app, std::string_view name, Json args) {
  for (const Command& command : opener_commands()) {
    if (command.name != name) continue;
    auto kept = std::make_shared<Kept>();
    const Invoke call{.command = std::string(name), .args = std::move(args), .app = app, .responder = kept};
    auto answer = command.run(call, Args(call.args, command.short_name(), command.params.list()));
    // An error, or a value that is not discarded, was answered directly; a discarded value means
    // the answer went through `kept`.
    if (!answer || !answer->is_discarded()) return answer;
    // The fake handler answers before it returns, so an empty `kept` here means the body never
    // called back.
    if (!kept->answer) {
      ADD_FAILURE() << name << " answered later but never answered";
      return std::unexpected("no answer");
    }
    return *kept->answer;
  }
  ADD_FAILURE() << "no opener row " << name;
  return std::unexpected("no row");
}

// What the user's handler gets is the URL that was checked, spelled as it
// was checked; nothing else leaves the app.
TEST(Opener, OpensTheCheckedUrlOfTheSchemesALinkMayLeaveWith) {
  struct Case {
    const char* what;
    Json args;
    // Matches a success because the check below turns a value into an empty string.
    std::string answer;  // "" for success
    std::vector<std::string> opened;
  };
  // The explicit lengths (39, 63) keep the embedded NUL inside the strings, where a plain literal
  // would end at it.
  const Case cases[] = {
      {"the web", {{"url", "https://example.com/a"}}, "", {"https://example.com/a"}},
      {"mail", {{"url", "mailto:a@example.com"}}, "", {"mailto:a@example.com"}},
      {"a telephone number", {{"url", "tel:+4930123"}}, "", {"tel:+4930123"}},
      {"odd spelling is opened as checked", {{"url", "HTTPS://Example.COM/a b"}}, "", {"https://example.com/a%20b"}},
      {"a local file", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd", {}},
      {"script", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)", {}},
      {"a NUL inside the URL",
       {{"url", std::string("https://example.com/\0file:///etc/passwd", 39)}},
       std::string("Not allowed to open url https://example.com/\0file:///etc/passwd", 63),
       {}},
      {"a named application",
       {{"url", "https://example.com/"}, {"with", "firefox"}},
       "opening with a named application is not allowed",
       {}},
      {"no url", Json::object(), "invalid args `url` for command `open_url`: command is missing the required key", {}},
      {"a url that is not text", {{"url", 5}}, "invalid args `url` for command `open_url`: expected a string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh app per case, so `opened` holds only this case's URLs.
    auto app = testing::FakeApp::create();
    auto answer = run_row(app, "plugin:opener|open_url", c.args);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.answer);
    // A refused case expects nothing opened: each refusal returns before the opener is called.
    EXPECT_EQ(app->fake_opener().opened, c.opened);
  }
}

TEST(Opener, RevealsThePathItWasGivenAndNoShorterOne) {
  auto app = testing::FakeApp::create();
  EXPECT_TRUE(run_row(app, "plugin:opener|reveal_item_in_dir", {{"path", "/tmp/a b"}}).has_value());
  // The length 9 keeps the NUL and "/b" in the path; without `Nul::Keep` the argument is refused,
  // so the shorter "/tmp/a" is never revealed.
  auto cut = run_row(app, "plugin:opener|reveal_item_in_dir", {{"path", std::string("/tmp/a\0/b", 9)}});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "invalid args `path` for command `reveal_item_in_dir`: the string contains a NUL character");
  // Only the first call reached the opener.
  EXPECT_EQ(app->fake_opener().revealed, std::vector<std::filesystem::path>{"/tmp/a b"});
}

}  // namespace
}  // namespace fw
