// The window and web view areas: read-only queries of windows (title, theme,
// scale, geometry in physical pixels, state, monitors, pointer), the
// maximise toggle, and the web views with the developer tools.
#include <cctype>

#include "framework/core/core_gtk.h"
#include "framework/core/window_platform.h"
#include "framework/try.h"

namespace fw::core {
namespace {

// Reads the widget's integer scale factor; every size and position in this file is logical pixels
// times this value, so an 800-pixel-wide widget at scale 2 reports 1600.
int scale_of(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget); }

// These are the JSON shapes every result in this file uses: {x, y} for positions and {width,
// height} for sizes.
Json point(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json extent(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// Where a widget's top-left corner is within its window's surface, in
// logical pixels (client-side decorations put shadows around the window).
std::optional<ScreenPoint> offset_in_surface(GtkWidget* widget) {
  // Without a native, such as a widget outside any window, there is no surface to measure against
  // and the caller falls back to no offset.
  GtkNative* native = gtk_widget_get_native(widget);
  if (native == nullptr) return std::nullopt;
  graphene_point_t in{0, 0}, out{0, 0};
  if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &in, &out)) return std::nullopt;
  double sx = 0, sy = 0;
  gtk_native_get_surface_transform(native, &sx, &sy);
  // Adds the surface transform (the decoration margin) to the widget's place in its native and
  // truncates. For example, content at (0, 30) with a transform of (24, 24) gives (24, 54).
  return ScreenPoint{static_cast<int>(static_cast<double>(out.x) + sx),
                     static_cast<int>(static_cast<double>(out.y) + sy)};
}

// The web view serves as the window's content area, so "inner" position and size describe the page
// rather than the title bar or shadows.
GtkWidget* content_of(detail::GtkWindowImpl& window) { return GTK_WIDGET(window.view()); }

// A missing monitor becomes JSON null. Geometry is logical, so it is scaled by the monitor's own
// factor: 1920x1080 at scale 2 reports 3840x2160. The name is the connector if there is one,
// otherwise the model, otherwise null.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* name = gdk_monitor_get_connector(monitor);
  if (name == nullptr) name = gdk_monitor_get_model(monitor);
  return Json{{"name", name != nullptr ? Json(name) : Json(nullptr)},
              {"position", point(geometry.x * scale, geometry.y * scale)},
              {"size", extent(geometry.width * scale, geometry.height * scale)},
              {"scaleFactor", scale}};
}

using WindowQuery = Result (*)(Core&, detail::GtkWindowImpl&);

// A query of the window the call names, or of the caller's own.
Result window_query(Core& core, const Call& call, WindowQuery query) {
  // The query receives only a window already resolved from the call through core.target_window;
  // each exported window_* and webview_* function below delegates here.
  return query(core, *ORNIX_TRY(core.target_window(call)));
}

// A window with no title reports an empty string rather than null.
Result title(Core&, detail::GtkWindowImpl& window) {
  const char* text = gtk_window_get_title(window.gtk_window());
  return Json(text != nullptr ? text : "");
}

Result scale_factor(Core&, detail::GtkWindowImpl& window) { return Json(scale_of(GTK_WIDGET(window.gtk_window()))); }

// "outer" is taken unchanged from surface_origin, while "inner" adds the scaled content offset.
// With origin (100, 50), offset (24, 54) and scale 2, inner is (148, 158); with no offset, inner
// equals outer.
Result position(Core&, detail::GtkWindowImpl& window) {
  auto origin = surface_origin(window.gtk_window());
  if (!origin) return std::unexpected("window positions are not known on this display");
  const int scale = scale_of(GTK_WIDGET(window.gtk_window()));
  auto inner = offset_in_surface(content_of(window)).value_or(ScreenPoint{});
  return Json{{"outer", point(origin->x, origin->y)},
              {"inner", point(origin->x + inner.x * scale, origin->y + inner.y * scale)}};
}

// "outer" uses the surface size, which includes the decoration margins, when the window has a
// surface, and otherwise the widget's own size; both are scaled.
Result size(Core&, detail::GtkWindowImpl& window) {
  GtkWidget* widget = GTK_WIDGET(window.gtk_window());
  const int scale = scale_of(widget);
  GtkWidget* content = content_of(window);
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  const int outer_w = surface != nullptr ? gdk_surface_get_width(surface) : gtk_widget_get_width(widget);
  const int outer_h = surface != nullptr ? gdk_surface_get_height(surface) : gtk_widget_get_height(widget);
  return Json{{"inner", extent(gtk_widget_get_width(content) * scale, gtk_widget_get_height(content) * scale)},
              {"outer", extent(outer_w * scale, outer_h * scale)}};
}

// Minimized is read from the toplevel surface's state and stays false when there is no toplevel
// surface. Maximizable mirrors resizable and minimizable is always true.
Result state(Core&, detail::GtkWindowImpl& window) {
  GtkWindow* w = window.gtk_window();
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w));
  bool minimized = false;
  if (surface != nullptr && GDK_IS_TOPLEVEL(surface))
    minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  const bool resizable = gtk_window_get_resizable(w) != FALSE;
  return Json{{"maximized", gtk_window_is_maximized(w) != FALSE},
              {"minimized", minimized},
              {"fullscreen", gtk_window_is_fullscreen(w) != FALSE},
              {"focused", gtk_window_is_active(w) != FALSE},
              {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE},
              {"decorated", gtk_window_get_decorated(w) != FALSE},
              {"resizable", resizable},
              {"maximizable", resizable},
              {"minimizable", true},
              {"closable", gtk_window_get_deletable(w) != FALSE}};
}

// Each item from the list model is a new reference; it is released once monitor_json has copied
// what it needs into Json.
Result monitors(Core&, detail::GtkWindowImpl& window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.gtk_window()));
  GListModel* list = gdk_display_get_monitors(display);
  Json all = Json::array();
  for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(list, i));
    all.push_back(monitor_json(monitor));
    g_object_unref(monitor);
  }
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window.gtk_window()));
  // A window without a surface has no current monitor, and that field reports null.
  GdkMonitor* current = surface != nullptr ? gdk_display_get_monitor_at_surface(display, surface) : nullptr;
  return Json{{"current", monitor_json(current)}, {"primary", monitor_json(primary_monitor(display))}, {"all", all}};
}

// This fails with an error instead of guessing when pointer_position has no value for the display.
Result cursor_position(Core&, detail::GtkWindowImpl& window) {
  auto pointer = pointer_position(gtk_widget_get_display(GTK_WIDGET(window.gtk_window())));
  if (!pointer) return std::unexpected("the pointer position is not known on this display");
  return point(pointer->x, pointer->y);
}

// Flips the maximised state as GTK currently reports it and returns null either way, not the new
// state.
Result toggle_maximize(Core&, detail::GtkWindowImpl& window) {
  GtkWindow* w = window.gtk_window();
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
  return Json(nullptr);
}

// The theme is shared by the whole session, so the window argument is ignored.
Result theme(Core&, detail::GtkWindowImpl&) { return Json(current_theme()); }

}  // namespace

// The theme is dark when the prefer-dark setting is on or the lower-cased theme name ends in
// "-dark" or ":dark": "Adwaita-Dark" becomes "adwaita-dark" and counts as dark. Without default
// settings the theme is light.
std::string current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  char* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // The name is copied into a std::string before g_free releases GLib's copy.
  std::string theme = name != nullptr ? name : "";
  g_free(name);
  for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  return dark ? "dark" : "light";
}

// Lists the labels in the order that core.app().windows() yields them.
Result window_list(Core& core, const Call&) {
  Json labels = Json::array();
  for (const auto& window : core.app().windows()) labels.push_back(window->label());
  return labels;
}
Result window_title(Core& core, const Call& call) { return window_query(core, call, title); }
Result window_theme(Core& core, const Call& call) { return window_query(core, call, theme); }
Result window_scale_factor(Core& core, const Call& call) { return window_query(core, call, scale_factor); }
Result window_position(Core& core, const Call& call) { return window_query(core, call, position); }
Result window_size(Core& core, const Call& call) { return window_query(core, call, size); }
Result window_state(Core& core, const Call& call) { return window_query(core, call, state); }
Result window_monitors(Core& core, const Call& call) { return window_query(core, call, monitors); }
Result window_cursor_position(Core& core, const Call& call) { return window_query(core, call, cursor_position); }
Result window_toggle_maximize(Core& core, const Call& call) { return window_query(core, call, toggle_maximize); }

// ---- web views ------------------------------------------------------------------

namespace {

// When the point cannot be computed, out is reset to in, so the view reports (0, 0). Coordinates
// are truncated before scaling, so 10.6 becomes 10 and then 20 at scale 2.
Result view_position(Core&, detail::GtkWindowImpl& window) {
  // Within its window, as the page's own layout sees the window.
  GtkWidget* view = GTK_WIDGET(window.view());
  graphene_point_t in{0, 0}, out{0, 0};
  if (!gtk_widget_compute_point(view, GTK_WIDGET(window.gtk_window()), &in, &out)) out = in;
  const int scale = scale_of(view);
  return point(static_cast<int>(out.x) * scale, static_cast<int>(out.y) * scale);
}

// Reports the widget's logical size times the scale, in the same units as the window size's
// "inner".
Result view_size(Core&, detail::GtkWindowImpl& window) {
  GtkWidget* view = GTK_WIDGET(window.view());
  const int scale = scale_of(view);
  return extent(gtk_widget_get_width(view) * scale, gtk_widget_get_height(view) * scale);
}

// Developer extras are enabled the first time and left on afterwards. The inspector counts as open
// while it has a web view, and the result reports the state after the toggle.
Result toggle_devtools(Core&, detail::GtkWindowImpl& window) {
  WebKitWebView* view = window.view();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The inspector needs the developer extras; they stay off until a page asks.
  if (!webkit_settings_get_enable_developer_extras(settings))
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  const bool open = webkit_web_inspector_get_web_view(inspector) != nullptr;
  if (open)
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return Json{{"open", !open}};
}

}  // namespace

// Each window has exactly one web view, so every entry repeats the window's label as both its own
// label and its window.
Result webview_list(Core& core, const Call&) {
  Json views = Json::array();
  for (const auto& window : core.app().windows())
    views.push_back(Json{{"label", window->label()}, {"window", window->label()}});
  return views;
}
// Like the window queries, these act on the web view of the window the call names, or of the
// caller's own window.
Result webview_position(Core& core, const Call& call) { return window_query(core, call, view_position); }
Result webview_size(Core& core, const Call& call) { return window_query(core, call, view_size); }
Result webview_toggle_devtools(Core& core, const Call& call) { return window_query(core, call, toggle_devtools); }

}  // namespace fw::core
