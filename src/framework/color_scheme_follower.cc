/*
 * Keeps GTK's dark-theme preference in step with the desktop's Settings portal. The constructor
 * subscribes to SettingChanged, watches the portal's name and starts a ReadOne call. Replies,
 * signals and name events all feed heard, which applies an answer at once or parks the newest one
 * while a quiet timer runs. Each signal and name event bumps changes_, and every read carries the
 * value it started with, so a reply to an older read is dropped. apply updates GTK, logs, runs the
 * callback and releases the hold.
 */
#include "framework/color_scheme_follower.h"

#include <gtk/gtk.h>

#include "framework/log.h"

namespace fw::detail {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kTarget = "framework::theme";
// The portal may be started by the bus for this call; it answers at once when running.
constexpr int kReadTimeoutMs = 10000;

// Owned by the pending call and freed in on_read; changes records the counter when the call
// started, and method lets on_read tell a failed ReadOne from a failed Read.
struct ReadCall {
  ColorSchemeFollower* self;
  std::uint64_t changes;
  const char* method;
};

}  // namespace

ColorSchemeFollower::ColorSchemeFollower(GDBusConnection* bus, std::function<void()> changed,
                                         std::shared_ptr<void> hold)
    : changed_(std::move(changed)), hold_(std::move(hold)) {
  // With no bus, NoPreference is applied at once so the hold is released, and no D-Bus state is
  // set up; the destructor then skips every release.
  if (bus == nullptr) {
    apply(ColorScheme::NoPreference, Source::NoPortal);
    return;
  }
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  cancel_ = g_cancellable_new();
  // By the well-known name: the bus delivers only what its current owner
  // sends, so no other peer can change the application's colours.
  signal_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPath, kNamespace,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
  watch_ = g_bus_watch_name_on_connection(bus_, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                          on_name_vanished, this, nullptr);
  read();
}

ColorSchemeFollower::~ColorSchemeFollower() {
  // The timer and the callbacks hold this as a raw pointer, so each is removed before the object
  // goes; cancelling makes on_read return before it touches self.
  if (quiet_ != 0) g_source_remove(quiet_);
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (bus_ != nullptr) {
    if (signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signal_);
    g_object_unref(bus_);
  }
}

void ColorSchemeFollower::read() { read_with("ReadOne"); }

void ColorSchemeFollower::read_with(const char* method) {
  auto* call = new ReadCall{this, changes_, method};
  g_dbus_connection_call(bus_, kPortal, kPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, cancel_, on_read, call);
}

void ColorSchemeFollower::on_read(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadCall> call(static_cast<ReadCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the follower is gone
  }
  ColorSchemeFollower* self = call->self;
  if (reply == nullptr) {
    // Portals before version 2 have Read only.
    const bool old_portal =
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) && g_strcmp0(call->method, "ReadOne") == 0;
    g_error_free(error);
    // Only a failed ReadOne retries, as Read, so a failed Read ends in NoPortal and never loops.
    if (old_portal && call->changes == self->changes_) {
      self->read_with("Read");
      return;
    }
    if (call->changes == self->changes_) self->heard(ColorScheme::NoPreference, Source::NoPortal);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const ColorScheme scheme = portal_color_scheme(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (call->changes == self->changes_) self->heard(scheme, Source::Portal);
}

void ColorSchemeFollower::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                             GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  auto* self = static_cast<ColorSchemeFollower*>(data);
  if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    // The subscription filters on the namespace as arg0, but the key is checked only here.
    ++self->changes_;
    self->heard(portal_color_scheme(value), Source::Portal);
  }
  g_variant_unref(value);
}

void ColorSchemeFollower::on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<ColorSchemeFollower*>(data);
  // A portal that started (or restarted) after us: ask it afresh.
  ++self->changes_;
  self->read();
}

void ColorSchemeFollower::on_name_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<ColorSchemeFollower*>(data);
  // Also called at once when no portal runs now; the read asked for may
  // still start one, so only a portal that went away counts here.
  if (self->source_ != Source::Portal) return;
  ++self->changes_;
  self->heard(ColorScheme::NoPreference, Source::NoPortal);
}

void ColorSchemeFollower::heard(ColorScheme scheme, Source source) {
  // A newer answer replaces any parked one; while quiet_ is set it waits for the timer, so a flood
  // of 2000 signals in one period leaves one apply with the last value.
  pending_.emplace(scheme, source);
  if (quiet_ == 0) apply_pending();
}

void ColorSchemeFollower::apply_pending() {
  if (!pending_) return;
  const auto [scheme, source] = *std::exchange(pending_, std::nullopt);
  // No timer starts when nothing changed, so a repeated value opens no quiet period.
  if (!apply(scheme, source)) return;
  // Below the bus's priority: signals already queued are all heard (and
  // collapse into the newest) before the period ends.
  quiet_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, kQuietMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ColorSchemeFollower*>(data);
        // Cleared before apply_pending, which may start the next period, and so that the
        // destructor never removes a source that has already returned G_SOURCE_REMOVE.
        self->quiet_ = 0;
        self->apply_pending();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

bool ColorSchemeFollower::apply(ColorScheme scheme, Source source) {
  // Any answer, even an unchanged one, releases the hold, so the first reply or failure lets it
  // go.
  hold_.reset();
  if (applied_ && scheme == scheme_ && source == source_) return false;
  const bool first = !applied_;
  applied_ = true;
  scheme_ = scheme;
  source_ = source;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    switch (scheme) {
      case ColorScheme::PreferDark:
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        break;
      case ColorScheme::PreferLight:
        g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
        break;
      case ColorScheme::NoPreference:
        // The first apply leaves GTK's value untouched; later, a reset drops a dark or light value
        // set earlier and restores GTK's own setting.
        if (!first) gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
        break;
    }
  }
  if (source == Source::NoPortal) {
    log::info(kTarget, "colour scheme: no settings portal answers; following GTK's own setting");
  } else {
    log::info(kTarget, "colour scheme: the desktop's settings portal says " + std::string(describe(scheme)) +
                           (scheme == ColorScheme::NoPreference ? "; following GTK's own setting" : ""));
  }
  // Reached only when the scheme or the source differs from the last applied pair.
  if (changed_) changed_();
  return true;
}

}  // namespace fw::detail
