/*
 * Answers the window_platform queries through Xlib, but only for GTK surfaces and displays that
 * are X11 ones; on any other backend each function returns nothing (nullopt or nullptr), so
 * callers must handle an empty answer. Each coordinate query runs its Xlib call inside GDK's error
 * trap, so an X error, such as one from a window that has gone away, becomes an empty answer.
 */
#include <gdk/x11/gdkx.h>

#include "framework/core/window_platform.h"

namespace fw::core {

std::optional<ScreenPoint> surface_origin(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
  GdkDisplay* display = gdk_surface_get_display(surface);
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  Window xid = gdk_x11_surface_get_xid(surface);
  if (xid == 0) return std::nullopt;
  Window child = 0;
  int x = 0, y = 0;
  gdk_x11_display_error_trap_push(display);
  // Translates the surface's own (0,0) into root-window coordinates, which are the screen pixels
  // the caller wants.
  Bool ok = XTranslateCoordinates(xdisplay, xid, DefaultRootWindow(xdisplay), 0, 0, &x, &y, &child);
  // The trap is popped before any return so pushes and pops stay paired; a trapped X error or a
  // false result both give nullopt.
  if (gdk_x11_display_error_trap_pop(display) != 0 || !ok) return std::nullopt;
  return ScreenPoint{x, y};
}

std::optional<ScreenPoint> pointer_position(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  gdk_x11_display_error_trap_push(display);
  Bool ok =
      XQueryPointer(xdisplay, DefaultRootWindow(xdisplay), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
  if (gdk_x11_display_error_trap_pop(display) != 0 || !ok) return std::nullopt;
  return ScreenPoint{root_x, root_y};
}

GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_primary_monitor(display);
}

}  // namespace fw::core
