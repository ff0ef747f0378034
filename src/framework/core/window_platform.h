// What GTK 4 does not tell about windows on every display: where a surface
// is on the screen, where the pointer is, which monitor is primary. One
// implementation per display server; X11 is the one here.
#pragma once

#include <optional>

#include <gtk/gtk.h>

namespace fw::core {

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The top-left corner of the window's surface in screen pixels.
std::optional<ScreenPoint> surface_origin(GtkWindow* window);
// The pointer in screen pixels.
std::optional<ScreenPoint> pointer_position(GdkDisplay* display);
// The primary monitor, when the display server has the notion.
GdkMonitor* primary_monitor(GdkDisplay* display);

}  // namespace fw::core
