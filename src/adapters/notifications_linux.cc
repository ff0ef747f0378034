// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).
//
// The adapter keeps its own bus connection and one listener thread with a
// GLib main context for the server's signals, so clicks arrive whether or not
// the application's main loop is running. The requests (called from worker
// threads) use blocking calls with a time-out, never while holding the lock.
//
// The server may restart or start after the shell. Every notification is
// remembered together with the unique bus name of the server that showed it,
// and requests and clicks only ever match the server they came from: after a
// restart, another application's notification with a reused id is neither
// replaced by ours nor reported as clicked. A server that starts later is
// heard as soon as it owns the name, since the listener subscribes by name.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gio/gio.h>

#include "adapters/adapters.h"
#include "framework/json.h"

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
constexpr auto kSubscribeTimeout = std::chrono::seconds(5);
// The freedesktop sound theme's name for an incoming message.
constexpr const char* kSoundName = "message-new-instant";
// Notifications remembered at most. Many servers keep notifications in a
// list and say they closed only when someone clears it, or never: without a
// bound a window open all day would hold a record of every one it showed.
// The one shown longest ago is forgotten first; a click on it is then not
// reported, and its id shows a new notification instead of replacing it.
constexpr std::size_t kMaxRemembered = 1000;

// A notification as one server instance knows it.
struct ServerId {
  std::string owner;  // the server's unique bus name, never reused on a bus
  guint32 id = 0;
  auto operator<=>(const ServerId&) const = default;
};

struct Shown {
  std::string id;
  std::string url;
  std::uint64_t order = 0;  // when it was shown, among ours
};

struct Adapter {
  // Guards the fields below, one short operation at a time; never held across
  // a bus call or a callback into the shell.
  std::mutex mutex;
  GDBusConnection* bus = nullptr;  // our own connection, opened on first use
  ornix_event_fn on_event = nullptr;
  ornix_event_fn on_availability = nullptr;  // the watcher's, set by ornix_notifications_watch
  GMainContext* listener = nullptr;          // the listener thread's context, once it runs
  GDBusConnection* subscribed = nullptr;     // the connection the listener hears (a reference)
  // Our ids and the servers', both ways, for replacement and for clicks;
  // and the servers' in the order they were shown, oldest first.
  std::map<std::string, ServerId> by_id;
  std::map<ServerId, Shown> by_server_id;
  std::map<std::uint64_t, ServerId> by_order;
  std::uint64_t shown = 0;
};

Adapter& adapter() {
  static auto* a = new Adapter();  // lives as long as the process; signals may still arrive at exit
  return *a;
}

// Forgets one of ours everywhere; the adapter's lock is held.
void forget(Adapter& a, std::map<ServerId, Shown>::iterator it) {
  auto ours = a.by_id.find(it->second.id);
  if (ours != a.by_id.end() && ours->second == it->first) a.by_id.erase(ours);
  a.by_order.erase(it->second.order);
  a.by_server_id.erase(it);
}

// Remembers `shown` as our `id` (replacing whatever either named before),
// forgetting the oldest beyond the bound; the adapter's lock is held.
void remember(Adapter& a, const std::string& id, const ServerId& shown, std::string url) {
  if (auto it = a.by_id.find(id); it != a.by_id.end() && it->second != shown) {
    if (auto old = a.by_server_id.find(it->second); old != a.by_server_id.end()) forget(a, old);
  }
  if (auto old = a.by_server_id.find(shown); old != a.by_server_id.end()) forget(a, old);
  const std::uint64_t order = ++a.shown;
  a.by_id[id] = shown;
  a.by_server_id[shown] = Shown{id, std::move(url), order};
  a.by_order[order] = shown;
  while (a.by_server_id.size() > kMaxRemembered && !a.by_order.empty()) {
    auto oldest = a.by_server_id.find(a.by_order.begin()->second);
    if (oldest == a.by_server_id.end()) {
      a.by_order.erase(a.by_order.begin());
      continue;
    }
    forget(a, oldest);
  }
}

std::string dump(const fw::Json& json) {
  try {
    return json.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

void finish(ornix_result_fn done, void* context, const fw::Json& answer) {
  if (done == nullptr) return;
  std::string text = dump(answer);
  done(context, text.c_str());
}

void emit(const char* kind, const fw::Json& payload) {
  ornix_event_fn on_event = nullptr;
  {
    std::lock_guard lock(adapter().mutex);
    on_event = adapter().on_event;
  }
  if (on_event == nullptr) return;
  std::string text = dump(payload);
  on_event(kind, text.c_str());
}

GDBusConnection* open_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return connection;
}

// A private connection to the session bus, so that the bus going away never
// ends the process (the shared one exits on close); a new one once the old
// one closed. Null when there is no bus.
GDBusConnection* connection() {
  auto& a = adapter();
  GDBusConnection* closed = nullptr;
  {
    std::lock_guard lock(a.mutex);
    if (a.bus != nullptr && !g_dbus_connection_is_closed(a.bus)) return G_DBUS_CONNECTION(g_object_ref(a.bus));
    closed = std::exchange(a.bus, nullptr);
  }
  if (closed != nullptr) g_object_unref(closed);
  // Connecting may take a while: without the lock, so that clicks go on.
  GDBusConnection* fresh = open_session_bus();
  if (fresh == nullptr) return nullptr;
  GDBusConnection* spare = nullptr;
  GDBusConnection* result = nullptr;
  {
    std::lock_guard lock(a.mutex);
    if (a.bus != nullptr && !g_dbus_connection_is_closed(a.bus)) {
      spare = fresh;  // another thread connected meanwhile
    } else {
      spare = std::exchange(a.bus, fresh);
    }
    result = G_DBUS_CONNECTION(g_object_ref(a.bus));
  }
  if (spare != nullptr) g_object_unref(spare);
  return result;
}

// The unique name of the server that owns the well-known name; empty when none does.
std::string server_owner(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return out;
}

// D-Bus strings must be valid UTF-8.
std::string valid(const char* text) {
  if (text == nullptr) return {};
  gchar* fixed = g_utf8_make_valid(text, -1);
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Signals of the server, on the listener thread. `sender` is the unique
// name of the instance that sent it.
void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer) {
  if (sender == nullptr) return;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 server_id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &server_id, &action);
    if (g_strcmp0(action, "default") != 0) return;
    Shown shown;
    {
      std::lock_guard lock(adapter().mutex);
      auto it = adapter().by_server_id.find(ServerId{sender, server_id});
      // Every client sees every click: only ours are reported.
      if (it == adapter().by_server_id.end()) return;
      shown = it->second;
    }
    fw::Json payload = fw::Json::object();
    if (!shown.url.empty()) payload["url"] = shown.url;
    payload["notificationId"] = shown.id;
    emit("opened", payload);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 server_id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    std::lock_guard lock(adapter().mutex);
    auto& a = adapter();
    auto it = a.by_server_id.find(ServerId{sender, server_id});
    if (it == a.by_server_id.end()) return;
    forget(a, it);
  }
}

// A server that gives up the name takes its notifications with it.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (g_strcmp0(name, kName) != 0 || old_owner == nullptr || *old_owner == '\0') return;
  std::lock_guard lock(adapter().mutex);
  auto& a = adapter();
  std::erase_if(a.by_id, [&](const auto& entry) { return entry.second.owner == old_owner; });
  std::erase_if(a.by_server_id, [&](const auto& entry) { return entry.first.owner == old_owner; });
  std::erase_if(a.by_order, [&](const auto& entry) { return entry.second.owner == old_owner; });
}

struct Subscription {
  GDBusConnection* connection;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

// On the listener thread, so that the signals are delivered there.
gboolean subscribe_on_listener(gpointer data) {
  auto job = *static_cast<std::shared_ptr<Subscription>*>(data);
  auto& a = adapter();
  GDBusConnection* previous = nullptr;
  bool fresh = false;
  {
    std::lock_guard lock(a.mutex);
    if (a.subscribed != job->connection) {
      previous = std::exchange(a.subscribed, G_DBUS_CONNECTION(g_object_ref(job->connection)));
      fresh = true;
    }
  }
  if (fresh) {
    // The sender filter takes the well-known name, which the bus matches
    // against its current owner: other peers cannot fake a click, and a
    // server that starts later is heard at once.
    g_dbus_connection_signal_subscribe(job->connection, kName, kInterface, nullptr, kPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(job->connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", kName, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_owner_changed, nullptr, nullptr);
  }
  // The previous connection closed; its subscriptions ended with it.
  if (previous != nullptr) g_object_unref(previous);
  {
    std::lock_guard lock(job->mutex);
    job->done = true;
  }
  job->done_changed.notify_all();
  return G_SOURCE_REMOVE;
}

// Makes the listener hear the server's signals on `connection`, once per
// connection. Returns when it does, so that a request sent afterwards on the
// same connection reaches the bus after the subscription.
void listen_on(GDBusConnection* connection) {
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(adapter().mutex);
    if (adapter().listener == nullptr || adapter().subscribed == connection) return;
    context = adapter().listener;
  }
  auto job = std::make_shared<Subscription>();
  job->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  if (g_main_context_is_owner(context)) {
    // Already on the listener thread (the availability watcher starts the
    // adapter from there): waiting for it would wait for ourselves.
    auto held = job;
    subscribe_on_listener(&held);
    g_object_unref(job->connection);
    return;
  }
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, subscribe_on_listener, new std::shared_ptr(job),
                             [](gpointer data) {
                               auto* held = static_cast<std::shared_ptr<Subscription>*>(data);
                               g_object_unref((*held)->connection);
                               delete held;
                             });
  std::unique_lock lock(job->mutex);
  job->done_changed.wait_for(lock, kSubscribeTimeout, [&] { return job->done; });
}

// The one listener thread, started by the first `init` and running for the
// rest of the process.
void start_listener() {
  static std::once_flag started;
  std::call_once(started, [] {
    GMainContext* context = g_main_context_new();
    std::thread([context] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
    std::lock_guard lock(adapter().mutex);
    adapter().listener = context;
  });
}

void report_availability(bool available) {
  ornix_event_fn on_event = nullptr;
  {
    std::lock_guard lock(adapter().mutex);
    on_event = adapter().on_availability;
  }
  if (on_event == nullptr) return;
  std::string text = dump({{"available", available}});
  on_event("availability", text.c_str());
}

// After news of the server, the next waits this long at least: any peer may
// take and drop the name as fast as it likes, and each news changes what the
// page is told (a script swap and an event), so a flapping name reaches the
// shell once per period, with how it stands at its end.
constexpr guint kAvailabilityQuietMs = 250;

// The name watcher's news, on the listener thread only.
struct AvailabilityNews {
  std::optional<bool> told;     // what the shell heard last
  std::optional<bool> pending;  // newer news, held until the quiet period ends
  bool quiet = false;
};

AvailabilityNews& availability_news() {
  static auto* news = new AvailabilityNews();
  return *news;
}

void tell_pending_availability() {
  auto& news = availability_news();
  if (!news.pending) return;
  const bool now = *std::exchange(news.pending, std::nullopt);
  if (news.told == now) return;
  news.told = now;
  report_availability(now);
  news.quiet = true;
  GSource* quiet = g_timeout_source_new(kAvailabilityQuietMs);
  g_source_set_callback(
      quiet,
      [](gpointer) -> gboolean {
        availability_news().quiet = false;
        tell_pending_availability();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(quiet, g_main_context_get_thread_default());
  g_source_unref(quiet);
}

void heard_availability(bool available) {
  auto& news = availability_news();
  news.pending = available;
  if (!news.quiet) tell_pending_availability();
}

// On the listener thread: the connection is made there (it may take a while
// on a busy bus), and the name watcher's calls arrive there.
gboolean watch_on_listener(gpointer) {
  GDBusConnection* bus = connection();
  if (bus == nullptr) {
    report_availability(false);
    return G_SOURCE_REMOVE;
  }
  g_bus_watch_name_on_connection(
      bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { heard_availability(true); },
      [](GDBusConnection*, const gchar*, gpointer) { heard_availability(false); }, nullptr, nullptr);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

// The application's identifier names its installed desktop entry
// ("<id>.desktop"), which is how desktops tie a notification to the application.
const char* desktop_entry() {
  GApplication* application = g_application_get_default();
  const gchar* id = application != nullptr ? g_application_get_application_id(application) : nullptr;
  return id != nullptr && g_utf8_validate(id, -1, nullptr) ? id : nullptr;
}

}  // namespace

extern "C" {

int ornix_notifications_available(void) {
  GDBusConnection* bus = connection();
  if (bus == nullptr) return 0;
  bool available = !server_owner(bus).empty();
  g_object_unref(bus);
  return available ? 1 : 0;
}

void ornix_notifications_init(ornix_event_fn on_event) {
  {
    std::lock_guard lock(adapter().mutex);
    adapter().on_event = on_event;
  }
  start_listener();
  GDBusConnection* bus = connection();
  if (bus == nullptr) return;
  listen_on(bus);
  g_object_unref(bus);
}

void ornix_notifications_permission(ornix_result_fn done, void* context) {
  finish(done, context, {{"state", ornix_notifications_available() == 1 ? "granted" : "denied"}});
}

void ornix_notifications_request_permission(ornix_result_fn done, void* context) {
  // The desktop asks nobody: a running notification server is the permission.
  ornix_notifications_permission(done, context);
}

void ornix_notifications_show(const char* id, const char* title, const char* body, const char* url, const char* thread,
                              ornix_result_fn done, void* context) {
  (void)thread;  // the desktop notification protocol has no grouping by conversation
  GDBusConnection* bus = connection();
  // A connection made anew after the bus went away needs its own subscription.
  if (bus != nullptr) listen_on(bus);
  std::string owner = bus != nullptr ? server_owner(bus) : std::string();
  if (owner.empty()) {
    if (bus != nullptr) g_object_unref(bus);
    finish(done, context, {{"error", "notifications are not available"}});
    return;
  }
  std::string our_id = valid(id);
  if (our_id.empty()) {
    gchar* uuid = g_uuid_string_random();
    our_id = uuid;
    g_free(uuid);
  }
  std::string summary = valid(title);
  if (summary.empty()) summary = "ORNIX";
  std::string text = valid(body);
  std::string link = valid(url);

  // Only a notification of this very server instance is replaced.
  guint32 replaces = 0;
  {
    std::lock_guard lock(adapter().mutex);
    auto it = adapter().by_id.find(our_id);
    if (it != adapter().by_id.end() && it->second.owner == owner) replaces = it->second.id;
  }
  const gchar* app_name = g_get_application_name();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSoundName));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  if (const char* entry = desktop_entry())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry));

  // The program name is the application identifier, which also names the
  // installed application icon.
  const gchar* prgname = g_get_prgname();
  const gchar* app_icon = prgname != nullptr && g_utf8_validate(prgname, -1, nullptr) ? prgname : "";

  // Sent to the instance asked above, so that the id it answers is its own.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, owner.c_str(), kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)",
                    app_name != nullptr && g_utf8_validate(app_name, -1, nullptr) ? app_name : "ORNIX", replaces,
                    app_icon, summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string message;
    if (error != nullptr) {
      // The remote error's D-Bus name is no part of a description for people.
      g_dbus_error_strip_remote_error(error);
      message = error->message != nullptr ? error->message : "";
      g_error_free(error);
    }
    finish(done, context, {{"error", message.empty() ? std::string("could not show") : message}});
    return;
  }
  guint32 server_id = 0;
  g_variant_get(reply, "(u)", &server_id);
  g_variant_unref(reply);
  {
    std::lock_guard lock(adapter().mutex);
    remember(adapter(), our_id, ServerId{owner, server_id}, std::move(link));
  }
  finish(done, context, {{"ok", true}});
}

void ornix_notifications_watch(ornix_event_fn on_event) {
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(adapter().mutex);
    if (adapter().on_availability != nullptr) return;  // one watcher per process
    adapter().on_availability = on_event;
  }
  start_listener();
  {
    std::lock_guard lock(adapter().mutex);
    context = adapter().listener;
  }
  g_main_context_invoke(context, watch_on_listener, nullptr);
}

void ornix_notifications_set_busy(int) {}

void ornix_notifications_register_remote(void) {
  emit("token_error", {{"error", "remote notifications are not supported on this platform"}});
}

}  // extern "C"
