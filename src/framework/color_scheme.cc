/*
 * Turns a portal colour-scheme value into a ColorScheme by peeling off variant wrappers and
 * mapping uint32 1 and 2, and gives each scheme a short text name.
 */
#include "framework/color_scheme.h"

namespace fw {

ColorScheme portal_color_scheme(GVariant* value) {
  if (value == nullptr) return ColorScheme::NoPreference;
  GVariant* v = g_variant_ref(value);
  // Each pass swaps v for its content and drops the outer reference; a fourth wrapper stays, so
  // <<<<uint32 1>>>> ends as NoPreference.
  for (int depth = 0; depth < 3 && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  ColorScheme scheme = ColorScheme::NoPreference;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 number = g_variant_get_uint32(v);
    if (number == 1) scheme = ColorScheme::PreferDark;
    if (number == 2) scheme = ColorScheme::PreferLight;
  }
  g_variant_unref(v);
  return scheme;
}

std::string_view describe(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::PreferDark:
      return "dark";
    case ColorScheme::PreferLight:
      return "light";
    case ColorScheme::NoPreference:
      break;
  }
  return "no preference";
}

}  // namespace fw
