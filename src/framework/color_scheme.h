// The desktop's colour-scheme preference as the freedesktop Settings portal
// publishes it (org.freedesktop.appearance color-scheme), read from what a
// bus peer sent: anything but the documented numbers means no preference.
#pragma once

#include <cstdint>
#include <string_view>

#include <glib.h>

namespace fw {

enum class ColorScheme : std::uint8_t { NoPreference, PreferDark, PreferLight };

// The portal's value: a uint32 0, 1 or 2, inside as many as three variant
// wrappers (Read wraps it twice, ReadOne and SettingChanged once). Null,
// other types and other numbers are NoPreference.
ColorScheme portal_color_scheme(GVariant* value);

std::string_view describe(ColorScheme scheme);

}  // namespace fw
