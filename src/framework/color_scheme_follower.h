// Follows the desktop's colour-scheme preference from the freedesktop
// Settings portal and hands it to GTK, whose dark-theme preference the web
// views' prefers-color-scheme follows. Without a portal, or while it has no
// preference, GTK's own setting (the session's) stays in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <gio/gio.h>

#include "framework/color_scheme.h"

namespace fw::detail {

class ColorSchemeFollower {
 public:
  // `bus` may be null (no session bus): GTK's own setting then holds. `hold`
  // is released once the first answer is in (or when it is clear none will come).
  // `changed` runs on the main thread after GTK's setting changed.
  ColorSchemeFollower(GDBusConnection* bus, std::function<void()> changed, std::shared_ptr<void> hold);
  ~ColorSchemeFollower();
  ColorSchemeFollower(const ColorSchemeFollower&) = delete;
  ColorSchemeFollower& operator=(const ColorSchemeFollower&) = delete;

  // The scheme in force (tests).
  ColorScheme scheme() const { return scheme_; }

  // After a change, the next one waits this long at least: a peer that
  // floods changes gets one retheme (and one page event) per period, with
  // its newest value.
  static constexpr guint kQuietMs = 250;

 private:
  enum class Source : std::uint8_t { Portal, NoPortal };
  void read();
  void read_with(const char* method);
  // The newest answer: applied now, or when the quiet period after the last
  // change ends.
  void heard(ColorScheme scheme, Source source);
  void apply_pending();
  // Whether anything changed.
  bool apply(ColorScheme scheme, Source source);
  static void on_read(GObject* bus, GAsyncResult* result, gpointer data);
  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data);
  static void on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void on_name_vanished(GDBusConnection*, const gchar*, gpointer data);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint signal_ = 0;
  guint watch_ = 0;
  std::function<void()> changed_;
  std::shared_ptr<void> hold_;
  // Counts what changes the answer (signals, the portal coming and going), so
  // that a reply to an older read never undoes a newer change.
  std::uint64_t changes_ = 0;
  guint quiet_ = 0;
  std::optional<std::pair<ColorScheme, Source>> pending_;
  bool applied_ = false;
  ColorScheme scheme_ = ColorScheme::NoPreference;
  Source source_ = Source::NoPortal;
};

}  // namespace fw::detail
