// The notification adapter against a real session bus and a notification
// server that records what it is asked and clicks on request; then the bridge
// on top of it, up to the page event and the queue. The server restarts,
// starts late, and the bus itself goes away and comes back.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "adapters/adapters.h"
#include "adapters/testing/services.h"
#include "framework/json.h"
#include "framework/testing/fake_app.h"
#include "notifications/notifications.h"
#include "notifications/notifications_internal.h"

namespace {

using adapters_testing::NotificationServer;
using adapters_testing::SessionBus;
using fw::Json;

struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::string>> list;
};
Events g_events;

void record_event(const char* kind, const char* payload) {
  std::lock_guard lock(g_events.mutex);
  g_events.list.emplace_back(kind, payload);
  g_events.arrived.notify_all();
}

std::vector<std::pair<std::string, std::string>> events_after(std::size_t count, std::chrono::milliseconds wait) {
  std::unique_lock lock(g_events.mutex);
  g_events.arrived.wait_for(lock, wait, [&] { return g_events.list.size() > count; });
  return g_events.list;
}

std::size_t event_count() {
  std::lock_guard lock(g_events.mutex);
  return g_events.list.size();
}

Json answer_of(void (*request)(ornix_result_fn, void*)) {
  std::string text;
  request([](void* context, const char* answer) { *static_cast<std::string*>(context) = answer; }, &text);
  return Json::parse(text);
}

Json show(const char* id, const char* title, const char* body, const char* url, const char* thread = "") {
  std::string text;
  ornix_notifications_show(
      id, title, body, url, thread,
      [](void* context, const char* answer) { *static_cast<std::string*>(context) = answer; }, &text);
  return Json::parse(text);
}

// A connection of the test's own to the current session bus (the shared one
// would end the process when a test restarts the bus).
GDBusConnection* test_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// Calls a method of the test server's control object.
Json control(const char* method, GVariant* args) {
  GDBusConnection* bus = test_bus();
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/test", "org.ornix.TestNotifications", method,
                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  EXPECT_NE(reply, nullptr) << (error ? error->message : "");
  if (reply == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  Json result = nullptr;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    result = Json::parse(text);
  }
  g_variant_unref(reply);
  return result;
}

Json calls() { return control("Calls", nullptr); }

// Another application's notification, sent on a connection of its own.
std::uint32_t notify_as_other_application(const char* summary) {
  GDBusConnection* bus = test_bus();
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Other", 0u, "", summary, "", nullptr, nullptr, -1), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  EXPECT_NE(reply, nullptr);
  if (reply == nullptr) return 0;
  std::uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

int thread_count() {
  int n = 0;
  if (GDir* dir = g_dir_open("/proc/self/task", 0, nullptr)) {
    while (g_dir_read_name(dir) != nullptr) ++n;
    g_dir_close(dir);
  }
  return n;
}
void click(std::uint32_t id, const char* action = "default") { control("Click", g_variant_new("(us)", id, action)); }
void close_by_server(std::uint32_t id) { control("Close", g_variant_new("(uu)", id, 2u)); }

class NotificationAdapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = new SessionBus();
    ASSERT_TRUE(bus->start()) << "dbus-daemon could not be started";
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }
  void start_server() { ASSERT_TRUE(server.start()) << "the test notification server did not start"; }

  static inline SessionBus* bus = nullptr;
  NotificationServer server;
};

TEST_F(NotificationAdapter, WithoutServerNothingIsAvailable) {
  EXPECT_EQ(ornix_notifications_available(), 0);
  EXPECT_EQ(answer_of(ornix_notifications_permission), Json({{"state", "denied"}}));
  EXPECT_EQ(answer_of(ornix_notifications_request_permission), Json({{"state", "denied"}}));
  EXPECT_EQ(show("a", "t", "b", ""), Json({{"error", "notifications are not available"}}));

  start_server();
  EXPECT_EQ(ornix_notifications_available(), 1);
  EXPECT_EQ(answer_of(ornix_notifications_permission), Json({{"state", "granted"}}));
  EXPECT_EQ(answer_of(ornix_notifications_request_permission), Json({{"state", "granted"}}));
  server.stop();
  EXPECT_EQ(ornix_notifications_available(), 0);
}

TEST_F(NotificationAdapter, ShowReplaceClickAndDismiss) {
  start_server();
  ornix_notifications_init(record_event);

  EXPECT_EQ(show("conv-1", "Answer ready", "The summary", "https://chat.example/c/1", "t1"), Json({{"ok", true}}));
  EXPECT_EQ(show("conv-1", "", "", ""), Json({{"ok", true}}));  // same id: replaces
  EXPECT_EQ(show("conv-2", "Second", "", "https://chat.example/c/2"), Json({{"ok", true}}));
  EXPECT_EQ(show("", "No id", "", "https://chat.example/c/3"), Json({{"ok", true}}));

  Json recorded = calls();
  ASSERT_EQ(recorded.size(), 4u);
  const Json& first = recorded[0];
  EXPECT_EQ(first["summary"], "Answer ready");
  EXPECT_EQ(first["body"], "The summary");
  EXPECT_EQ(first["replaces_id"], 0);
  EXPECT_EQ(first["actions"][0], "default");
  EXPECT_EQ(first["actions"].size() % 2, 0u);
  EXPECT_TRUE(first["hints"].contains("sound-name"));
  EXPECT_EQ(recorded[1]["replaces_id"], first["id"]);
  EXPECT_EQ(recorded[1]["summary"], "ORNIX");
  EXPECT_EQ(recorded[1]["body"], "");
  EXPECT_EQ(recorded[2]["replaces_id"], 0);
  EXPECT_EQ(recorded[3]["replaces_id"], 0);

  // A click on the replaced notification reports our id and its latest url (none).
  std::size_t seen = event_count();
  click(first["id"].get<std::uint32_t>());
  auto events = events_after(seen, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(events.back().first, "opened");
  EXPECT_EQ(Json::parse(events.back().second), Json({{"notificationId", "conv-1"}}));

  click(recorded[2]["id"].get<std::uint32_t>());
  events = events_after(seen + 1, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), seen + 2);
  EXPECT_EQ(Json::parse(events.back().second),
            Json({{"url", "https://chat.example/c/2"}, {"notificationId", "conv-2"}}));

  // An empty id became a fresh UUID, which the click reports.
  click(recorded[3]["id"].get<std::uint32_t>());
  events = events_after(seen + 2, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), seen + 3);
  Json opened = Json::parse(events.back().second);
  std::string uuid = opened["notificationId"];
  EXPECT_TRUE(g_uuid_string_is_valid(uuid.c_str())) << uuid;
  EXPECT_EQ(opened["url"], "https://chat.example/c/3");

  // Dismissals, other actions and other applications' notifications say nothing.
  close_by_server(recorded[2]["id"].get<std::uint32_t>());
  click(recorded[0]["id"].get<std::uint32_t>(), "reply");
  click(9999);
  EXPECT_EQ(events_after(seen + 3, std::chrono::milliseconds(300)).size(), seen + 3);

  // After its dismissal the id shows a new notification instead of replacing.
  EXPECT_EQ(show("conv-2", "Again", "", ""), Json({{"ok", true}}));
  EXPECT_EQ(calls()[4]["replaces_id"], 0);
}

// A server that never says a notification closed: only the 1,000 shown most
// recently are remembered. The oldest is forgotten (a click on it says
// nothing, its id shows anew); the rest still answer clicks and replace.
TEST_F(NotificationAdapter, RemembersOnlyTheNotificationsShownMostRecently) {
  start_server();
  ornix_notifications_init(record_event);
  constexpr std::size_t kShown = 1001;
  for (std::size_t i = 0; i < kShown; ++i)
    ASSERT_EQ(show(("n" + std::to_string(i)).c_str(), "t", "", ""), Json({{"ok", true}})) << i;
  const Json recorded = calls();
  ASSERT_EQ(recorded.size(), kShown);

  const std::size_t seen = event_count();
  click(recorded[0]["id"].get<std::uint32_t>());  // forgotten: nothing
  click(recorded[1]["id"].get<std::uint32_t>());  // the oldest remembered
  auto events = events_after(seen, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(Json::parse(events.back().second), Json({{"notificationId", "n1"}}));

  // n1 replaces its notification (and becomes the newest); n0 shows a new
  // one, which pushes out n2, now the oldest.
  ASSERT_EQ(show("n1", "again", "", ""), Json({{"ok", true}}));
  ASSERT_EQ(show("n0", "again", "", ""), Json({{"ok", true}}));
  ASSERT_EQ(show("n2", "again", "", ""), Json({{"ok", true}}));
  const Json after = calls();
  ASSERT_EQ(after.size(), kShown + 3);
  EXPECT_EQ(after[kShown]["replaces_id"], recorded[1]["id"]);
  EXPECT_EQ(after[kShown + 1]["replaces_id"], 0);
  EXPECT_EQ(after[kShown + 2]["replaces_id"], 0);
}

TEST_F(NotificationAdapter, RefusalAndPushRegistration) {
  start_server();
  ornix_notifications_init(record_event);
  control("FailWith", g_variant_new("(s)", "too many notifications"));
  EXPECT_EQ(show("x", "t", "", ""), Json({{"error", "too many notifications"}}));

  std::size_t seen = event_count();
  ornix_notifications_register_remote();
  auto events = events_after(seen, std::chrono::seconds(1));
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(events.back().first, "token_error");
  EXPECT_EQ(Json::parse(events.back().second),
            Json({{"error", "remote notifications are not supported on this platform"}}));
}

TEST_F(NotificationAdapter, BridgeOnTheRealAdapter) {
  start_server();
  auto app = fw::testing::FakeApp::create();
  auto window = app->add_window("main");
  notifications::init(app);

  ASSERT_EQ(notifications::native_notifications_permission(), Json("granted"));
  ASSERT_EQ(notifications::native_notifications_show("c9", "Done", std::string("Body"),
                                                     std::string(" https://chat.example/c/9 "), std::nullopt),
            Json(nullptr));
  click(calls()[0]["id"].get<std::uint32_t>());
  for (int i = 0; i < 200 && window->scripts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(window->scripts(),
            std::vector<std::string>{"window.dispatchEvent(new Event('ornix-native-notification-opened'))"});
  EXPECT_EQ(notifications::native_notifications_take_opened().dump(),
            R"([{"url":"https://chat.example/c/9","notificationId":"c9"}])");

  auto token = notifications::native_notifications_push_token();
  EXPECT_EQ(token, std::unexpected(std::string("remote notifications are not supported on this platform")));
}

TEST_F(NotificationAdapter, ServerRestartedBetweenShowAndClick) {
  start_server();
  ornix_notifications_init(record_event);
  ASSERT_EQ(show("conv-1", "Answer ready", "", "https://chat.example/c/1"), Json({{"ok", true}}));
  ASSERT_EQ(calls()[0]["id"], 1);

  // A new server instance numbers its notifications from 1 again.
  server.stop();
  start_server();
  std::uint32_t theirs = notify_as_other_application("Someone else's");
  ASSERT_EQ(theirs, 1u);

  // The click on their notification is not ours; ours still is.
  std::size_t seen = event_count();
  click(theirs);
  EXPECT_EQ(show("conv-2", "Second", "", "https://chat.example/c/2"), Json({{"ok", true}}));
  click(calls()[1]["id"].get<std::uint32_t>());
  auto events = events_after(seen, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(Json::parse(events.back().second),
            Json({{"url", "https://chat.example/c/2"}, {"notificationId", "conv-2"}}));

  // Showing our first id again makes a new notification rather than replacing theirs.
  EXPECT_EQ(show("conv-1", "Answer ready again", "", ""), Json({{"ok", true}}));
  Json recorded = calls();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2]["replaces_id"], 0);
  EXPECT_EQ(events_after(seen + 1, std::chrono::milliseconds(300)).size(), seen + 1);
}

TEST_F(NotificationAdapter, OneListenerWhileTheBusComesAndGoes) {
  start_server();
  ornix_notifications_init(record_event);
  ASSERT_EQ(show("a", "First", "", ""), Json({{"ok", true}}));
  int threads = thread_count();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The whole session bus restarts (at a new address), and the server with it.
    server.stop();
    delete bus;
    bus = new SessionBus();
    ASSERT_TRUE(bus->start());
    start_server();
    // Until the old connection is seen closed, a request may still fail on it.
    Json answer;
    for (int i = 0; i < 100; ++i) {
      answer = show("b", "Again", "", "https://chat.example/b");
      if (answer == Json({{"ok", true}})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(answer, Json({{"ok", true}}));
    std::size_t seen = event_count();
    click(calls()[0]["id"].get<std::uint32_t>());
    auto events = events_after(seen, std::chrono::seconds(5));
    ASSERT_EQ(events.size(), seen + 1);
    EXPECT_EQ(Json::parse(events.back().second), Json({{"url", "https://chat.example/b"}, {"notificationId", "b"}}));
    EXPECT_EQ(thread_count(), threads);
  }
}

// The unique names of everyone on the bus, the bus itself left out.
std::vector<std::string> peers(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<std::string> out;
  if (reply == nullptr) return out;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_next(names, "&s", &name))
    if (name[0] == ':') out.emplace_back(name);
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return out;
}

std::string owner_of(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(reply);
  return out;
}

TEST_F(NotificationAdapter, ForeignPeersCannotClickDismissOrForgetOurs) {
  start_server();
  ornix_notifications_init(record_event);
  ASSERT_EQ(show("conv-1", "Answer ready", "", "https://chat.example/c/1"), Json({{"ok", true}}));
  const std::uint32_t ours = calls()[0]["id"].get<std::uint32_t>();

  // Another program on the bus speaks as if it were the server or the bus:
  // to everyone, and to each connection directly (which no match rule stops).
  GDBusConnection* rogue = test_bus();
  std::string server_name = owner_of(rogue, "org.freedesktop.Notifications");
  ASSERT_FALSE(server_name.empty());
  std::vector<std::string> targets = peers(rogue);
  targets.emplace_back();  // the broadcast
  struct Forged {
    const char* path;
    const char* interface;
    const char* signal;
    GVariant* (*args)(std::uint32_t, const std::string&);
  };
  const Forged forged[] = {
      {"/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
       [](std::uint32_t id, const std::string&) { return g_variant_new("(us)", id, "default"); }},
      {"/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed",
       [](std::uint32_t id, const std::string&) { return g_variant_new("(uu)", id, 2u); }},
      {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
       [](std::uint32_t, const std::string& owner) {
         return g_variant_new("(sss)", "org.freedesktop.Notifications", owner.c_str(), "");
       }},
  };
  std::size_t seen = event_count();
  for (const auto& signal : forged) {
    for (const auto& target : targets) {
      g_dbus_connection_emit_signal(rogue, target.empty() ? nullptr : target.c_str(), signal.path, signal.interface,
                                    signal.signal, signal.args(ours, server_name), nullptr);
    }
  }
  ASSERT_TRUE(g_dbus_connection_flush_sync(rogue, nullptr, nullptr));
  g_object_unref(rogue);

  // The server's own click, sent after all of that, is the only one heard,
  // and it still finds our notification.
  click(ours);
  auto events = events_after(seen, std::chrono::seconds(30));
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(Json::parse(events.back().second),
            Json({{"url", "https://chat.example/c/1"}, {"notificationId", "conv-1"}}));
  // And our id still replaces our notification.
  EXPECT_EQ(show("conv-1", "Updated", "", ""), Json({{"ok", true}}));
  EXPECT_EQ(calls()[1]["replaces_id"], ours);
}

TEST_F(NotificationAdapter, AServerThatNeverAnswersFailsTheShowInTime) {
  start_server();
  ornix_notifications_init(record_event);
  server.pause();
  // The bus answers for the server's presence; the server itself is silent.
  EXPECT_EQ(answer_of(ornix_notifications_permission), Json({{"state", "granted"}}));
  Json answer = show("stuck", "Hello", "", "");
  server.resume();
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty());
  // Once it runs again it shows and its clicks are heard.
  ASSERT_EQ(show("later", "Hello", "", "https://chat.example/later"), Json({{"ok", true}}));
  std::size_t seen = event_count();
  click(calls().back()["id"].get<std::uint32_t>());
  auto events = events_after(seen, std::chrono::seconds(30));
  ASSERT_EQ(events.size(), seen + 1);
  EXPECT_EQ(Json::parse(events.back().second),
            Json({{"url", "https://chat.example/later"}, {"notificationId", "later"}}));
}

TEST_F(NotificationAdapter, BridgeHearsAServerThatStartsAfterTheShell) {
  notifications::imp::set_push_timeout_for_testing(std::chrono::seconds(60));
  auto app = fw::testing::FakeApp::create();
  auto window = app->add_window("main");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> news;
  auto wait_news = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return news.size() >= count; });
  };
  notifications::init(app);  // no server yet
  notifications::watch_availability([&](bool available) {
    std::lock_guard lock(mutex);
    news.push_back(available);
    changed.notify_all();
  });
  ASSERT_TRUE(wait_news(1));
  EXPECT_FALSE(notifications::available());
  EXPECT_EQ(notifications::native_notifications_push_token(),
            std::unexpected(std::string("notifications are not available")));

  // The page's capability follows the server without anyone asking.
  start_server();
  ASSERT_TRUE(wait_news(2));
  EXPECT_TRUE(notifications::available());
  // Push registration answers at once, not after the time-out.
  EXPECT_EQ(notifications::native_notifications_push_token(),
            std::unexpected(std::string("remote notifications are not supported on this platform")));
  ASSERT_EQ(notifications::native_notifications_show("late", "Hello", std::nullopt,
                                                     std::string("https://chat.example/late"), std::nullopt),
            Json(nullptr));
  click(calls()[0]["id"].get<std::uint32_t>());
  for (int i = 0; i < 500 && window->scripts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(window->scripts(),
            std::vector<std::string>{"window.dispatchEvent(new Event('ornix-native-notification-opened'))"});
  EXPECT_EQ(notifications::native_notifications_take_opened().dump(),
            R"([{"url":"https://chat.example/late","notificationId":"late"}])");

  server.stop();
  ASSERT_TRUE(wait_news(3));
  EXPECT_FALSE(notifications::available());
  std::lock_guard lock(mutex);
  EXPECT_EQ(news, (std::vector<bool>{false, true, false}));
}

}  // namespace
