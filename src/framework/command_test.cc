#include "framework/command.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "framework/args.h"
#include "framework/testing/fake_app.h"
#include "framework/try.h"

namespace fw {
namespace {

Answer echo(const Invoke&, const Args& args) {
  auto text = args.string("text", 16);
  if (!text) return std::unexpected(text.error());
  return OrderedJson(*text);
}

constexpr Command kApp[] = {
    {"native_echo", Mode::Sync, Grant::App, {{"text", Type::String}}, "string", echo},
};
constexpr Command kPlugin[] = {
    {"plugin:demo|echo", Mode::Sync, Grant::Capability, {{"text", Type::String}}, "string", echo},
    // A plugin command the application has but grants to no one.
    {"plugin:demo|secret", Mode::Sync, Grant::App, {}, "null", echo},
};

const Registry& registry() {
  static const Registry kRegistry{kApp, kPlugin};
  return kRegistry;
}

// Every hostile request the bridge can meet, against what it answers; the
// body is read only where a row says so.
TEST(Admission, RefusesEveryRequestThatIsNotTheAppPageCallingWhatItMay) {
  struct Case {
    const char* what;
    Request request;
    const char* body;
    std::string answer;  // the rejection, or "ok <name>"
    bool body_read;
  };
  const Request app{.path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};
  auto with = [&](auto change) {
    Request r = app;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"the app page", app, R"({"text":"hi"})", "ok native_echo", true},
      {"a granted plugin command", with([](Request& r) { r.path = "/plugin%3Ademo%7Cecho"; }), "{}",
       "ok plugin:demo|echo", true},
      {"an empty body is an empty object", app, "", "ok native_echo", true},
      {"a foreign origin", with([](Request& r) { r.origin = "https://evil.example"; }), "{}",
       "Command native_echo not allowed by ACL", false},
      {"the app origin with a port", with([](Request& r) { r.origin = "ornix://localhost:1"; }), "{}",
       "Command native_echo not allowed by ACL", false},
      {"no origin at all", with([](Request& r) { r.origin = ""; }), "{}", "Command native_echo not allowed by ACL",
       false},
      {"a frame in a web view that is not the app's", with([](Request& r) { r.from_app_window = false; }), "{}",
       "Command native_echo not allowed by ACL", false},
      {"a plugin command without a grant", with([](Request& r) { r.path = "/plugin:demo|secret"; }), "{}",
       "Command plugin:demo|secret not allowed by ACL", false},
      {"a plugin command nobody has", with([](Request& r) { r.path = "/plugin:log|log"; }), "{}",
       "Command plugin:log|log not allowed by ACL", false},
      {"GET", with([](Request& r) { r.method = "GET"; }), "{}", "commands must be sent with POST", false},
      {"a method in lower case", with([](Request& r) { r.method = "post"; }), "{}", "commands must be sent with POST",
       false},
      {"a body that is an array", app, "[1]", "the arguments of command native_echo must be a JSON object", true},
      {"a body that is a string", app, R"("text")", "the arguments of command native_echo must be a JSON object", true},
      {"a body that is not JSON", app, "{", "invalid JSON in the arguments of command native_echo:", true},
      {"a name in another case", with([](Request& r) { r.path = "/Native_Echo"; }), "{}",
       "Command Native_Echo not found", true},
      {"a name behind a second slash", with([](Request& r) { r.path = "//native_echo"; }), "{}",
       "Command /native_echo not found", true},
      {"a name with a trailing slash", with([](Request& r) { r.path = "/native_echo/"; }), "{}",
       "Command native_echo/ not found", true},
      {"a name cut by an encoded NUL", with([](Request& r) { r.path = "/native_echo%00x"; }), "{}",
       std::string("Command native_echo\0x not found", 31), true},
      {"a plugin name in another case", with([](Request& r) { r.path = "/plugin:Demo|echo"; }), "{}",
       "Command plugin:Demo|echo not allowed by ACL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool read = false;
    auto admitted = admit(c.request, registry(), [&]() -> std::expected<std::string, std::string> {
      read = true;
      return std::string(c.body);
    });
    const std::string got = admitted ? "ok " + admitted->name : admitted.error();
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
    EXPECT_EQ(read, c.body_read);
    if (admitted) {
      EXPECT_EQ(admitted->command->name, admitted->name);
    }
  }
}

TEST(Admission, ABodyThatCannotBeReadIsRefusedWithTheReason) {
  const Request app{.path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};
  auto admitted =
      admit(app, registry(), [] { return std::expected<std::string, std::string>(std::unexpected("gone")); });
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error(), "could not read the command body: gone");
}

// The test's thread as the main thread: work posted to the main loop waits
// for this thread's iterations instead of running on the worker that posts it.
class MainThread {
 public:
  MainThread() { g_main_context_acquire(nullptr); }
  ~MainThread() { g_main_context_release(nullptr); }
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;
  template <typename Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
};

// A large body is read off the calling (main) thread, and the requests after
// it wait their turn: answers come in the order the requests did, whatever
// their sizes. A small body with nothing before it is admitted at once.
TEST(OrderedAdmission, ReadsLargeBodiesElsewhereAndKeepsTheOrderOfTheRequests) {
  const Request app{.path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};
  const Request foreign{
      .path = "/native_echo", .origin = "https://evil.example", .from_app_window = true, .method = "POST"};
  const std::string large = R"({"text":")" + std::string(OrderedAdmission::kInlineBodyBytes, 'x') + R"("})";
  MainThread main_thread;
  OrderedAdmission admission;
  const auto main = std::this_thread::get_id();
  std::vector<std::string> order;
  std::vector<std::thread::id> read_on;
  auto body = [&](std::string text) {
    return [&, text = std::move(text)]() -> std::expected<std::string, std::string> {
      read_on.push_back(std::this_thread::get_id());
      return text;
    };
  };
  auto record = [&](std::string what) {
    return [&, what = std::move(what)](std::expected<Admitted, std::string> admitted) {
      order.push_back(what + (admitted ? " ok" : " " + admitted.error().substr(0, 20)));
    };
  };
  admission.admit(app, registry(), body(R"({"text":"first"})"), record("small"));
  EXPECT_EQ(order, std::vector<std::string>{"small ok"});  // at once
  admission.admit(app, registry(), body(large), record("large"));
  admission.admit(app, registry(), body(R"({"text":"after"})"), record("after"));
  admission.admit(foreign, registry(), body("{}"), record("foreign"));
  admission.admit(app, registry(), body("{"), record("broken"));
  EXPECT_EQ(order.size(), 1u);  // none of them overtakes the large body
  main_thread.run_until([&] { return order.size() == 5; });
  EXPECT_EQ(order, (std::vector<std::string>{"small ok", "large ok", "after ok", "foreign Command native_echo ",
                                             "broken invalid JSON in the "}));
  // Bodies are taken from the engine where they arrive (the foreign one is never read).
  EXPECT_EQ(read_on, std::vector<std::thread::id>(4, main));
  // With nothing waiting any more, a small body is admitted at once again.
  admission.admit(app, registry(), body("{}"), record("again"));
  EXPECT_EQ(order.back(), "again ok");
}

TEST(OrderedAdmission, RefusesLargeBodiesBeyondTheWaitingLimitAtOnce) {
  const Request app{.path = "/native_echo", .origin = "ornix://localhost", .from_app_window = true, .method = "POST"};
  const std::string large = R"({"text":")" + std::string(OrderedAdmission::kInlineBodyBytes, 'x') + R"("})";
  MainThread main_thread;
  OrderedAdmission admission;
  std::vector<std::string> answers;
  auto reader = [&]() -> std::expected<std::string, std::string> { return large; };
  for (int i = 0; i <= OrderedAdmission::kMaxWaitingLarge; ++i)
    admission.admit(app, registry(), reader, [&, i](std::expected<Admitted, std::string> admitted) {
      answers.push_back(std::to_string(i) + (admitted ? " ok" : " " + admitted.error()));
    });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "4 too many large command bodies are waiting (4); try again when one has been answered");
  main_thread.run_until([&] { return answers.size() == 5; });
  EXPECT_EQ(answers, (std::vector<std::string>{answers[0], "0 ok", "1 ok", "2 ok", "3 ok"}));
}

TEST(RegistryDeathTest, TwoRowsOfOneNameStopTheProcess) {
  EXPECT_DEATH(Registry({kApp, kApp}), "two commands are named native_echo");
}

class Recorder final : public Responder {
 public:
  void resolve(OrderedJson v) override { set("resolved " + v.dump()); }
  void reject(Json v) override { set("rejected " + v.dump()); }
  std::string wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !answer_.empty(); });
    return answer_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void set(std::string answer) {
    std::lock_guard lock(mutex_);
    ++count_;
    answer_ = std::move(answer);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string answer_;
  int count_ = 0;
};

// Whatever the mode, the body's answer reaches the page, and argument errors
// name the command by the name the page knows it by.
TEST(Dispatch, EveryModeAnswersThroughTheResponder) {
  constexpr Command kModes[] = {
      {"sync_echo", Mode::Sync, Grant::App, {{"text", Type::String}}, "string", echo},
      {"async_echo", Mode::Async, Grant::App, {{"text", Type::String}}, "string", echo},
      {"plugin:demo|in_order", Mode::InOrder, Grant::Capability, {{"text", Type::String}}, "string", echo},
  };
  auto app = testing::FakeApp::create();
  for (const auto& command : kModes) {
    SCOPED_TRACE(command.name);
    auto good = std::make_shared<Recorder>();
    dispatch(command,
             Invoke{.command = std::string(command.name), .args = {{"text", "hi"}}, .app = app, .responder = good});
    EXPECT_EQ(good->wait(), R"(resolved "hi")");
    auto bad = std::make_shared<Recorder>();
    dispatch(command,
             Invoke{.command = std::string(command.name), .args = {{"text", 1}}, .app = app, .responder = bad});
    EXPECT_EQ(bad->wait(), "rejected \"invalid args `text` for command `" + std::string(command.short_name()) +
                               "`: expected a string\"");
  }
}

// A body that hands its work elsewhere answers once, when the work is done,
// and an error before it started is answered at once.
Answer later_echo(const Invoke& call, const Args& args) {
  auto text = ORNIX_TRY(args.string("text", 16));
  std::thread([responder = call.responder, text] { responder->resolve(OrderedJson("later " + text)); }).detach();
  return answered_later();
}

TEST(Dispatch, ABodyAnsweredLaterAnswersOnceWhenItsWorkIsDone) {
  constexpr Command kLater{"later_echo", Mode::Sync, Grant::App, {{"text", Type::String}}, "string", later_echo};
  auto app = testing::FakeApp::create();
  auto good = std::make_shared<Recorder>();
  dispatch(kLater, Invoke{.command = "later_echo", .args = {{"text", "hi"}}, .app = app, .responder = good});
  EXPECT_EQ(good->wait(), R"(resolved "later hi")");
  EXPECT_EQ(good->count(), 1);
  auto bad = std::make_shared<Recorder>();
  dispatch(kLater, Invoke{.command = "later_echo", .args = {{"text", 1}}, .app = app, .responder = bad});
  EXPECT_EQ(bad->wait(), "rejected \"invalid args `text` for command `later_echo`: expected a string\"");
}

}  // namespace
}  // namespace fw
