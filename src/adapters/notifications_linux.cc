// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).
//
// The adapter keeps its own bus connection and its own thread with a GLib main
// context for the server's signals, so clicks arrive whether or not the
// application's main loop is running, and the requests (called from worker
// threads) use blocking calls with a time-out.
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "adapters/adapters.h"
#include "framework/json.h"

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// The freedesktop sound theme's name for an incoming message.
constexpr const char* kSoundName = "message-new-instant";

struct Shown {
  std::string id;
  std::string url;
};

struct Adapter {
  std::mutex mutex;
  GDBusConnection* bus = nullptr;  // our own connection, opened on first use
  ornix_event_fn on_event = nullptr;
  bool listening = false;
  // Our ids and the server's, both ways, for replacement and for clicks.
  std::map<std::string, guint32> by_id;
  std::map<guint32, Shown> by_server_id;
};

Adapter& adapter() {
  static auto* a = new Adapter();  // lives as long as the process; signals may still arrive at exit
  return *a;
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

// A private connection to the session bus, so that the bus going away never
// ends the process (the shared one exits on close). Null when there is none.
GDBusConnection* bus() {
  std::lock_guard lock(adapter().mutex);
  auto& a = adapter();
  if (a.bus != nullptr && g_dbus_connection_is_closed(a.bus)) {
    g_object_unref(a.bus);
    a.bus = nullptr;
    a.listening = false;
  }
  if (a.bus == nullptr) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    a.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  return a.bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(a.bus)) : nullptr;
}

bool has_server(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// D-Bus strings must be valid UTF-8.
std::string valid(const char* text) {
  if (text == nullptr) return {};
  gchar* fixed = g_utf8_make_valid(text, -1);
  std::string out(fixed);
  g_free(fixed);
  return out;
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
               gpointer) {
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 server_id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &server_id, &action);
    if (g_strcmp0(action, "default") != 0) return;
    Shown shown;
    {
      std::lock_guard lock(adapter().mutex);
      auto it = adapter().by_server_id.find(server_id);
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
    auto it = a.by_server_id.find(server_id);
    if (it == a.by_server_id.end()) return;
    auto ours = a.by_id.find(it->second.id);
    if (ours != a.by_id.end() && ours->second == server_id) a.by_id.erase(ours);
    a.by_server_id.erase(it);
  }
}

// Subscribes to the server's signals on a thread of our own.
void start_listening(GDBusConnection* connection) {
  {
    std::lock_guard lock(adapter().mutex);
    if (adapter().listening) return;
    adapter().listening = true;
  }
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // The sender filter takes the well-known name, which GDBus matches against
  // its current owner: other peers cannot fake a click.
  g_dbus_connection_signal_subscribe(connection, kName, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_signal, nullptr, nullptr);
  g_main_context_pop_thread_default(context);
  std::thread([context] {
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
}

}  // namespace

extern "C" {

int ornix_notifications_available(void) {
  GDBusConnection* connection = bus();
  if (connection == nullptr) return 0;
  bool available = has_server(connection);
  g_object_unref(connection);
  return available ? 1 : 0;
}

void ornix_notifications_init(ornix_event_fn on_event) {
  {
    std::lock_guard lock(adapter().mutex);
    adapter().on_event = on_event;
  }
  GDBusConnection* connection = bus();
  if (connection == nullptr) return;
  start_listening(connection);
  g_object_unref(connection);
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
  GDBusConnection* connection = bus();
  if (connection == nullptr || !has_server(connection)) {
    if (connection != nullptr) g_object_unref(connection);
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

  guint32 replaces = 0;
  {
    std::lock_guard lock(adapter().mutex);
    if (auto it = adapter().by_id.find(our_id); it != adapter().by_id.end()) replaces = it->second;
  }
  const gchar* app_name = g_get_application_name();
  const gchar* prgname = g_get_prgname();

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSoundName));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
  if (prgname != nullptr && g_utf8_validate(prgname, -1, nullptr))
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(prgname));

  // The program name is the application identifier, which also names the
  // installed application icon.
  const gchar* app_icon = prgname != nullptr && g_utf8_validate(prgname, -1, nullptr) ? prgname : "";

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kName, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)",
                    app_name != nullptr && g_utf8_validate(app_name, -1, nullptr) ? app_name : "ORNIX", replaces,
                    app_icon, summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_object_unref(connection);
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
  bool listening = false;
  {
    std::lock_guard lock(adapter().mutex);
    listening = adapter().listening || adapter().on_event == nullptr;
  }
  // A new connection after the bus went away needs its own subscription.
  if (!listening) start_listening(connection);
  g_object_unref(connection);
  {
    std::lock_guard lock(adapter().mutex);
    auto& a = adapter();
    if (auto it = a.by_id.find(our_id); it != a.by_id.end() && it->second != server_id)
      a.by_server_id.erase(it->second);
    a.by_id[our_id] = server_id;
    a.by_server_id[server_id] = Shown{our_id, link};
  }
  finish(done, context, {{"ok", true}});
}

void ornix_notifications_set_busy(int) {}

void ornix_notifications_register_remote(void) {
  emit("token_error", {{"error", "remote notifications are not supported on this platform"}});
}

}  // extern "C"
