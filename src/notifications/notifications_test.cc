/*
 * Tests for the notification bridge, run against a scripted Adapter that takes the place of the
 * platform functions through imp::adapter(). The script answers each request at once with
 * Script::answer when that is set. Otherwise it keeps the result function and context in pending,
 * so a test can answer later from its own thread while the bridge call blocks inside std::async.
 * Adapter fields are plain function pointers, so the scripted functions are captureless lambdas
 * that reach the test's Script through g_script. Each test starts and ends with reset_for_testing,
 * so bridge state never carries from one test to the next; the last test checks the UTF-8 helpers.
 */
#include "notifications/notifications.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/log.h"
#include "framework/testing/fake_app.h"
#include "framework/utf8.h"
#include "notifications/notifications_internal.h"

namespace notifications {
namespace {

using fw::OrderedJson;

// A scripted adapter: records what the bridge asks and answers as the test says.
struct Script {
  // Guards every field below, because the scripted adapter functions run on the bridge's threads
  // while the test reads the same fields.
  std::mutex mutex;
  // Signalled on every request kept in pending, on each init and on each registration; the held
  // init also waits on it for hold_init to clear.
  std::condition_variable changed;
  // What the adapter's available() returns and what watch() reports; 1 means a server is there.
  int available = 1;
  int init_calls = 0;
  int register_calls = 0;
  // While set, the adapter's init waits until it is cleared.
  bool hold_init = false;
  std::vector<std::string> order;  // "init done" and "show", as they happen
  // Each set_busy argument, in call order.
  std::vector<int> busy;
  // The five texts of each show call: id, title, body, url and thread.
  std::vector<std::vector<std::string>> shows;
  // Requests not answered yet, oldest first.
  std::vector<std::pair<ornix_result_fn, void*>> pending;
  // When set, requests are answered at once with this text.
  std::optional<std::string> answer;

  // The lock is released before done runs, so an answer that leads back into code taking this
  // mutex cannot deadlock on it; without a set answer the request waits in pending and waiters are
  // woken.
  void take_request(ornix_result_fn done, void* context) {
    std::unique_lock lock(mutex);
    if (answer) {
      std::string text = *answer;
      lock.unlock();
      done(context, text.c_str());
      return;
    }
    pending.emplace_back(done, context);
    changed.notify_all();
  }
  template <typename Pred>
  void wait(Pred pred) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), pred));
  }
};

// Captureless lambdas cannot hold the fixture's Script, so they reach it through this pointer,
// which SetUp sets and TearDown clears.
Script* g_script = nullptr;

Adapter scripted_adapter() {
  Adapter a;
  a.available = [] { return g_script->available; };
  // Checks that the bridge hands its own event function to the adapter, counts the start, wakes a
  // test waiting for it, then blocks while hold_init is set, so "init done" is recorded only after
  // release.
  a.init = [](ornix_event_fn on_event) {
    std::unique_lock lock(g_script->mutex);
    EXPECT_EQ(on_event, imp::event);
    ++g_script->init_calls;
    g_script->changed.notify_all();
    g_script->changed.wait(lock, [] { return !g_script->hold_init; });
    g_script->order.push_back("init done");
  };
  // The call is recorded before take_request, so order and shows are complete even when the answer
  // comes later.
  a.show = [](const char* id, const char* title, const char* body, const char* url, const char* thread,
              ornix_result_fn done, void* context) {
    {
      std::lock_guard lock(g_script->mutex);
      g_script->shows.push_back({id, title, body, url, thread});
      g_script->order.push_back("show");
    }
    g_script->take_request(done, context);
  };
  // Both permission calls share take_request, so one answer text serves either.
  a.permission = [](ornix_result_fn done, void* context) { g_script->take_request(done, context); };
  a.request_permission = [](ornix_result_fn done, void* context) { g_script->take_request(done, context); };
  a.set_busy = [](int busy) {
    std::lock_guard lock(g_script->mutex);
    g_script->busy.push_back(busy);
  };
  // Reports at once, as the adapter does once it has asked the bus.
  a.watch = [](ornix_event_fn on_event) {
    on_event("availability", g_script->available == 1 ? R"({"available":true})" : R"({"available":false})");
  };
  // Waking waiters lets start_calls see each registration as it happens.
  a.register_remote = [] {
    std::lock_guard lock(g_script->mutex);
    ++g_script->register_calls;
    g_script->changed.notify_all();
  };
  return a;
}

class NotificationBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // State is forgotten before the scripted adapter goes in, so no earlier init is kept.
    imp::reset_for_testing();
    // A long push wait keeps registration tests from timing out; only the time-out test shortens
    // it.
    imp::set_push_timeout_for_testing(std::chrono::seconds(20));
    g_script = &script;
    // Installed before any init, so the bridge never reaches the platform adapter.
    imp::adapter() = scripted_adapter();
    app = fw::testing::FakeApp::create();
    window = app->add_window("main");
  }
  void TearDown() override {
    imp::reset_for_testing();
    // The default Adapter puts the platform functions back.
    imp::adapter() = Adapter();
    g_script = nullptr;
  }
  // Feeds the bridge an "opened" event, as the adapter sends when a notification is clicked.
  void click(const std::string& payload) { imp::event("opened", payload.c_str()); }

  Script script;
  std::shared_ptr<fw::testing::FakeApp> app;
  std::shared_ptr<fw::testing::FakeWindow> window;
};

// The script the bridge evaluates in the main window for each queued click.
constexpr const char* kOpenedScript = "window.dispatchEvent(new Event('ornix-native-notification-opened'))";

// Before init, clicks and token events are dropped and nothing reaches a window. After init, a
// second init with another application neither starts the adapter again nor moves events away from
// the first application's window.
TEST_F(NotificationBridge, BeforeInitEverythingIsInertAndSecondInitChangesNothing) {
  click(R"({"url":"https://x/1","notificationId":"a"})");
  imp::event("token", R"({"token":"00"})");
  EXPECT_EQ(native_notifications_take_opened(), OrderedJson::array());
  EXPECT_EQ(native_notifications_push_token(), std::unexpected(std::string("notifications are not initialised")));
  EXPECT_EQ(script.register_calls, 0);
  EXPECT_TRUE(window->scripts().empty());

  init(app);
  EXPECT_EQ(script.init_calls, 1);
  click(R"({"notificationId":"kept"})");

  auto other = fw::testing::FakeApp::create();
  auto other_window = other->add_window("main");
  init(other);
  EXPECT_EQ(script.init_calls, 1);  // the adapter is not started again
  click(R"({"notificationId":"second"})");
  EXPECT_EQ(window->scripts().size(), 2u);  // events still go to the first application
  EXPECT_TRUE(other_window->scripts().empty());
  // Both clicks after the first init are queued: "kept" and "second".
  EXPECT_EQ(native_notifications_take_opened().size(), 2u);
}

// With no server at init, the adapter's init is skipped. Clicks are still queued, and push
// registration fails without asking the adapter.
TEST_F(NotificationBridge, UnavailableAdapterIsNotStarted) {
  script.available = 0;
  init(app);
  EXPECT_EQ(script.init_calls, 0);
  click(R"({"url":"u"})");  // the state exists all the same
  EXPECT_EQ(native_notifications_take_opened().size(), 1u);
  EXPECT_EQ(native_notifications_push_token(), std::unexpected(std::string("notifications are not available")));
  EXPECT_EQ(script.register_calls, 0);
}

// While no server is there the permission answer still comes through and init stays at zero; the
// first request after a server appears starts the adapter once, and later requests do not start it
// again.
TEST_F(NotificationBridge, AdapterStartsOnceWhenAServerAppearsLater) {
  script.available = 0;
  script.answer = R"({"state":"denied"})";
  init(app);
  EXPECT_EQ(native_notifications_permission(), fw::Json("denied"));
  EXPECT_EQ(script.init_calls, 0);

  // A server starts after the shell: the next request that reaches the
  // adapter starts it first, so its clicks and push answers are heard.
  script.available = 1;
  script.answer = R"({"ok":true})";
  EXPECT_EQ(native_notifications_show("n", "t", std::nullopt, std::nullopt, std::nullopt), fw::Json(nullptr));
  EXPECT_EQ(script.init_calls, 1);
  script.answer = R"({"state":"granted"})";
  EXPECT_EQ(native_notifications_request_permission(), fw::Json("granted"));
  EXPECT_EQ(native_notifications_permission(), fw::Json("granted"));
  EXPECT_EQ(script.init_calls, 1);
}

// The push call itself starts an adapter that became available after init, then registers, and a
// token_error event fails the call with the event's error text.
TEST_F(NotificationBridge, PushRegistrationStartsAnAdapterThatAppearedLater) {
  script.available = 0;
  init(app);
  script.available = 1;
  auto token = std::async(std::launch::async, [] { return native_notifications_push_token(); });
  script.wait([&] { return script.register_calls == 1; });
  EXPECT_EQ(script.init_calls, 1);  // started by the request
  imp::event("token_error", R"({"error":"no"})");
  EXPECT_EQ(token.get(), std::unexpected(std::string("no")));
}

// hold_init keeps the first request's start running. The second request, started meanwhile, must
// wait for that start rather than show before it, so order reads "init done" then "show" and init
// runs once.
TEST_F(NotificationBridge, RequestsDuringALateStartWaitForIt) {
  script.available = 0;
  init(app);
  script.available = 1;
  script.answer = R"({"ok":true})";
  script.hold_init = true;
  auto first = std::async(std::launch::async, [] { return native_notifications_permission(); });
  script.wait([&] { return script.init_calls == 1; });
  auto second = std::async(
      std::launch::async, [] { return native_notifications_show("n", "t", std::nullopt, std::nullopt, std::nullopt); });
  // Give the second request time to overtake a start that did not hold it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(script.mutex);
    script.hold_init = false;
  }
  script.changed.notify_all();
  EXPECT_EQ(second.get(), fw::Json(nullptr));
  first.get();
  EXPECT_EQ(script.init_calls, 1);
  EXPECT_EQ(script.order, (std::vector<std::string>{"init done", "show"}));
}

TEST_F(NotificationBridge, OpenedPayloadsBecomeEntries) {
  init(app);
  const std::string long_url = "https://x/" + std::string(2048 - 10, 'a');
  struct Case {
    std::string payload;
    std::optional<std::string> entry;  // the queued JSON, nothing when ignored
  };
  // URLs are trimmed of Unicode white space. Empty strings and values that are not strings become
  // null, JSON that is not an object gives an entry of nulls, and invalid bytes are repaired. Only
  // text that does not parse as JSON, trailing text included, is ignored, with no entry and no
  // script.
  const Case cases[] = {
      {R"({"url":"https://x/c/1","notificationId":"n1"})", R"({"url":"https://x/c/1","notificationId":"n1"})"},
      {R"({"notificationId":"n1","url":"  https://x/c/1\n"})", R"({"url":"https://x/c/1","notificationId":"n1"})"},
      {R"({"url":" \t\u00a0\u3000 ","notificationId":""})", R"({"url":null,"notificationId":null})"},
      {R"({"url":")" + long_url + R"("})", R"({"url":")" + long_url + R"(","notificationId":null})"},
      {R"({"url":")" + long_url + R"(b"})", R"({"url":null,"notificationId":null})"},
      {R"({"url":" )" + long_url + R"( "})", R"({"url":")" + long_url + R"(","notificationId":null})"},
      {R"({"url":42,"notificationId":["x"]})", R"({"url":null,"notificationId":null})"},
      {R"(["https://x"])", R"({"url":null,"notificationId":null})"},
      {R"("text")", R"({"url":null,"notificationId":null})"},
      {R"({})", R"({"url":null,"notificationId":null})"},
      {"{\"url\":\"https://x/\xff\"}", "{\"url\":\"https://x/\xEF\xBF\xBD\",\"notificationId\":null}"},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"url":"a"} trailing)", std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t scripts_before = window->scripts().size();
    click(c.payload);
    auto taken = native_notifications_take_opened();
    if (c.entry) {
      ASSERT_EQ(taken.size(), 1u) << c.payload;
      EXPECT_EQ(taken[0].dump(), *c.entry) << c.payload;
      // Each queued entry dispatches exactly one script to the main window.
      ASSERT_EQ(window->scripts().size(), scripts_before + 1) << c.payload;
      EXPECT_EQ(window->scripts().back(), kOpenedScript);
    } else {
      EXPECT_EQ(taken, OrderedJson::array()) << c.payload;
      EXPECT_EQ(window->scripts().size(), scripts_before) << c.payload;
    }
  }
}

// Each of the 25 clicks logs an info line and dispatches a script, but the queue keeps only the
// newest 20. So ids 6 through 25 come back, and a second take finds nothing.
TEST_F(NotificationBridge, QueueKeepsTheTwentyNewestOldestFirstAndEmptiesOnTake) {
  init(app);
  std::vector<std::string> lines;
  // Only info lines from the bridge's log target are kept.
  int observer = fw::log::add_observer([&](fw::log::Level level, std::string_view target, std::string_view message) {
    if (target == "ornix_chat_lib::notifications" && level == fw::log::Level::Info) lines.emplace_back(message);
  });
  for (int i = 1; i <= 25; ++i) click(R"({"notificationId":")" + std::to_string(i) + R"("})");
  fw::log::remove_observer(observer);
  EXPECT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines.front(), "notification opened");

  auto taken = native_notifications_take_opened();
  ASSERT_EQ(taken.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)]["notificationId"], std::to_string(i + 6));
  EXPECT_EQ(native_notifications_take_opened(), OrderedJson::array());
  EXPECT_EQ(window->scripts().size(), 25u);
}

// A click while the application has no main window is still queued and can be taken once a window
// exists.
TEST_F(NotificationBridge, ClickWithoutMainWindowWaitsInTheQueue) {
  auto bare = fw::testing::FakeApp::create();
  init(bare);
  click(R"({"url":"https://x/1"})");
  bare->add_window("main");
  EXPECT_TRUE(bare->window("main") != nullptr);
  EXPECT_EQ(native_notifications_take_opened().dump(), R"([{"url":"https://x/1","notificationId":null}])");
}

// An answer with a string error fails with that text, even when it is empty. An error that is not
// a string gives the generic failure, and any other answer, unparsable text included, counts as
// shown. A dropped request fails with its own message.
TEST_F(NotificationBridge, ShowPassesCleanTextsAndReadsTheAnswer) {
  struct Case {
    std::optional<std::string> answer;  // nothing: the adapter drops the request
    std::expected<fw::Json, std::string> expected;
  };
  const Case cases[] = {
      {R"({"ok":true})", fw::Json(nullptr)},
      {R"({"error":"notifications are not available"})", std::unexpected("notifications are not available")},
      {R"({"error":""})", std::unexpected("")},
      {R"({"error":null})", std::unexpected("could not show the notification")},
      {R"({"error":{"code":3}})", std::unexpected("could not show the notification")},
      {R"({"ok":false})", fw::Json(nullptr)},
      {"not json", fw::Json(nullptr)},
      {"", fw::Json(nullptr)},
      {R"(["error"])", fw::Json(nullptr)},
      {std::nullopt, std::unexpected("notification call was dropped")},
  };
  for (const auto& c : cases) {
    script.answer = c.answer;
    // Once replaced, show keeps dropping for the rest of the loop, which is why the dropped case
    // comes last.
    if (!c.answer) {
      // The adapter gives the context back without answering.
      imp::adapter().show = [](const char*, const char*, const char*, const char*, const char*, ornix_result_fn,
                               void* context) { imp::drop(context); };
    }
    EXPECT_EQ(native_notifications_show("id", "t", std::nullopt, std::nullopt, std::nullopt), c.expected)
        << c.answer.value_or("(dropped)");
  }

  // Restores the recording show that the dropped case replaced.
  imp::adapter() = scripted_adapter();
  script.answer = R"({"ok":true})";
  script.shows.clear();
  using namespace std::string_literals;
  // The s literals keep the embedded NUL bytes, which the bridge strips before handing the texts
  // to the adapter; an absent url and an empty thread both arrive as empty strings.
  ASSERT_TRUE(native_notifications_show("i\0d"s, "\0Ti\0tle\0"s, "bo\0dy"s, std::nullopt, ""));
  ASSERT_EQ(script.shows.size(), 1u);
  EXPECT_EQ(script.shows[0], (std::vector<std::string>{"id", "Title", "body", "", ""}));
}

// Each request carries its own context, so answers given out of order still reach the right
// caller.
TEST_F(NotificationBridge, OverlappingShowsEachGetTheirOwnAnswer) {
  auto first = std::async(std::launch::async,
                          [] { return native_notifications_show("a", "A", std::nullopt, std::nullopt, std::nullopt); });
  // Waiting for the first request to be pending fixes which pending slot belongs to which call.
  script.wait([&] { return script.pending.size() == 1; });
  auto second = std::async(
      std::launch::async, [] { return native_notifications_show("b", "B", std::nullopt, std::nullopt, std::nullopt); });
  script.wait([&] { return script.pending.size() == 2; });
  // Answered in reverse order: each call still receives its own answer.
  script.pending[1].first(script.pending[1].second, R"({"ok":true})");
  script.pending[0].first(script.pending[0].second, R"({"error":"denied by the server"})");
  EXPECT_EQ(second.get(), fw::Json(nullptr));
  EXPECT_EQ(first.get(), std::unexpected(std::string("denied by the server")));
}

// Any string state is passed through, empty included; a state that is missing or not a string, or
// an answer that is not an object, gives "denied".
TEST_F(NotificationBridge, PermissionAnswersGiveTheirStateOrDenied) {
  struct Case {
    const char* answer;
    const char* state;
  };
  const Case cases[] = {
      {R"({"state":"granted"})", "granted"},
      {R"({"state":"default"})", "default"},
      {R"({"state":"provisional"})", "provisional"},
      {R"({"state":""})", ""},
      {R"({"state":1})", "denied"},
      {R"({})", "denied"},
      {"not json", "denied"},
      {R"(["granted"])", "denied"},
  };
  for (const auto& c : cases) {
    script.answer = c.answer;
    EXPECT_EQ(native_notifications_permission(), fw::Json(c.state)) << c.answer;
    EXPECT_EQ(native_notifications_request_permission(), fw::Json(c.state)) << c.answer;
  }
  // A dropped permission request fails instead of defaulting to "denied".
  imp::adapter().permission = [](ornix_result_fn, void* context) { imp::drop(context); };
  EXPECT_EQ(native_notifications_permission(), std::unexpected(std::string("notification call was dropped")));
}

TEST_F(NotificationBridge, SetBusyReachesTheAdapter) {
  native_notifications_set_busy(true);
  native_notifications_set_busy(false);
  // true and false reach the adapter as 1 and 0, in call order.
  EXPECT_EQ(script.busy, (std::vector<int>{1, 0}));
}

// Push registration tests. The bridge is initialised in SetUp, and warnings are collected under
// their own mutex because the bridge may log from other threads.
class PushToken : public NotificationBridge {
 protected:
  // Starts `n` calls and waits until each has asked the adapter.
  std::vector<std::future<std::expected<OrderedJson, std::string>>> start_calls(int n) {
    std::vector<std::future<std::expected<OrderedJson, std::string>>> calls;
    const int before = script.register_calls;
    // Waiting for each registration before starting the next makes sure every call is already
    // waiting when the test sends an event.
    for (int i = 0; i < n; ++i) {
      calls.push_back(std::async(std::launch::async, [] { return native_notifications_push_token(); }));
      script.wait([&] { return script.register_calls == before + i + 1; });
    }
    return calls;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(log_mutex);
    return warn_lines;
  }
  void SetUp() override {
    NotificationBridge::SetUp();
    init(app);
    observer = fw::log::add_observer([this](fw::log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(log_mutex);
      if (level == fw::log::Level::Warn) warn_lines.emplace_back(message);
    });
  }
  void TearDown() override {
    fw::log::remove_observer(observer);
    NotificationBridge::TearDown();
  }
  int observer = 0;
  std::mutex log_mutex;
  std::vector<std::string> warn_lines;
};

// 64 characters of lower-case hex: 4, then 60.
const std::string kToken = "00ff" + std::string(60, 'a');

// Both waiters get the token with "platform" added last. A token event with no waiter is not kept,
// so the later call gets only the later event.
TEST_F(PushToken, EveryWaiterReceivesTheSameResult) {
  auto calls = start_calls(2);
  std::string payload = R"({"token":")" + kToken + R"(","environment":"sandbox","topic":"com.ornix.chat"})";
  imp::event("token", payload.c_str());
  for (auto& call : calls) {
    auto token = call.get();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->dump(),
              R"({"token":")" + kToken + R"(","environment":"sandbox","topic":"com.ornix.chat","platform":"macos"})");
  }
  // Nothing is cached: a result with no waiter is dropped.
  imp::event("token", payload.c_str());
  auto later = start_calls(1);
  imp::event("token_error", R"({"error":"offline"})");
  EXPECT_EQ(later[0].get(), std::unexpected(std::string("offline")));
}

// A token must be 64 hex characters, either case. A 62-character token, a non-hex character, a
// non-string token or a missing token all fail. An environment or topic that is not a string
// becomes empty, and a token_error whose error is not a string gives an empty error.
TEST_F(PushToken, RegistrationResultsAndTheirFailures) {
  struct Case {
    const char* kind;
    std::string payload;
    std::expected<std::string, std::string> expected;  // the token JSON, or the failure
  };
  const std::string upper = "ABCDEF" + std::string(58, '9');
  const Case cases[] = {
      {"token", R"({"token":")" + upper + R"("})",
       R"({"token":")" + upper + R"(","environment":"","topic":"","platform":"macos"})"},
      {"token", R"({"token":")" + kToken + R"(","environment":7,"topic":null})",
       R"({"token":")" + kToken + R"(","environment":"","topic":"","platform":"macos"})"},
      {"token", R"({"token":")" + kToken.substr(0, 62) + R"("})", std::unexpected("APNs returned an unexpected token")},
      {"token", R"({"token":")" + kToken.substr(0, 63) + R"(g"})",
       std::unexpected("APNs returned an unexpected token")},
      {"token", R"({"token":64})", std::unexpected("APNs returned an unexpected token")},
      {"token", R"({})", std::unexpected("APNs returned an unexpected token")},
      {"token_error", R"({"error":"remote notifications are not supported on this platform"})",
       std::unexpected("remote notifications are not supported on this platform")},
      {"token_error", R"({"error":5})", std::unexpected("")},
  };
  for (const auto& c : cases) {
    // Two waiters per case check that failures, too, reach every waiter.
    auto calls = start_calls(2);
    imp::event(c.kind, c.payload.c_str());
    for (auto& call : calls) {
      auto result = call.get();
      if (c.expected) {
        ASSERT_TRUE(result) << c.payload << ": " << result.error();
        EXPECT_EQ(result->dump(), *c.expected);
      } else {
        EXPECT_EQ(result, std::unexpected(c.expected.error())) << c.payload;
      }
    }
  }
  // A payload that is not JSON fails every waiter with the reader's description.
  auto calls = start_calls(1);
  imp::event("token", "{");
  auto result = calls[0].get();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // Each failure is logged as a warning with the same prefix before the returned error text.
  auto warned = warnings();
  EXPECT_EQ(warned.back(), "APNs registration failed: " + result.error());
  EXPECT_TRUE(std::ranges::find(warned, "APNs registration failed: APNs returned an unexpected token") != warned.end());
}

// With a 50 ms wait the unanswered call gives up, and a later call with the normal wait receives
// the next token.
TEST_F(PushToken, UnansweredCallTimesOutAndLaterResultsGoToLaterCalls) {
  imp::set_push_timeout_for_testing(std::chrono::milliseconds(50));
  auto calls = start_calls(1);
  EXPECT_EQ(calls[0].get(), std::unexpected(std::string("APNs did not answer")));
  imp::set_push_timeout_for_testing(std::chrono::seconds(20));
  auto later = start_calls(1);
  imp::event("token", (R"({"token":")" + kToken + R"("})").c_str());
  EXPECT_TRUE(later[0].get());
}

// Invalid bytes each become the three-byte replacement, except a truncated sequence, which becomes
// one replacement. Surrogates, code points past U+10FFFF and overlong forms are invalid byte by
// byte. Trimming removes Unicode White_Space such as U+3000, U+00A0 and U+2029, but not U+200B.
TEST(Utf8, LossyRepairAndUnicodeTrim) {
  struct Case {
    std::string input;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xED\xA0\x80", r + r + r},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xC0\xAF", r + r},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(fw::utf8_lossy(c.input), c.lossy) << c.input;
  // A null pointer gives an empty string.
  EXPECT_EQ(fw::utf8_lossy(static_cast<const char*>(nullptr)), "");

  EXPECT_EQ(fw::trim_white_space("\u3000\t a b\u00a0\n"), "a b");
  EXPECT_EQ(fw::trim_white_space("\u200b x \u200b"), "\u200b x \u200b");  // zero width space is not White_Space
  EXPECT_EQ(fw::trim_white_space(" \u2029 "), "");
  EXPECT_EQ(fw::trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace notifications
