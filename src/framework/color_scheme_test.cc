#include "framework/color_scheme.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(PortalColorScheme, OnlyTheDocumentedNumbersCount) {
  struct Case {
    const char* text;  // GVariant text form; null: no value at all
    ColorScheme scheme;
  } cases[] = {
      {"<uint32 1>", ColorScheme::PreferDark},     // ReadOne, SettingChanged
      {"<<uint32 2>>", ColorScheme::PreferLight},  // Read, version 1
      {"<uint32 0>", ColorScheme::NoPreference},
      {"uint32 1", ColorScheme::PreferDark},      // already unwrapped
      {"<uint32 7>", ColorScheme::NoPreference},  // a number of no meaning
      {"<int32 1>", ColorScheme::NoPreference},   // the wrong type
      {"<'dark'>", ColorScheme::NoPreference},
      {"<(uint32 1, uint32 1)>", ColorScheme::NoPreference},
      {"<@au [1]>", ColorScheme::NoPreference},
      {"<<<<uint32 1>>>>", ColorScheme::NoPreference},  // wrapped deeper than any portal does
      {nullptr, ColorScheme::NoPreference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "null");
    GVariant* value = nullptr;
    if (c.text != nullptr) {
      GError* error = nullptr;
      value = g_variant_parse(nullptr, c.text, nullptr, nullptr, &error);
      ASSERT_NE(value, nullptr) << error->message;
      g_variant_ref_sink(value);
    }
    EXPECT_EQ(portal_color_scheme(value), c.scheme);
    if (value != nullptr) g_variant_unref(value);
  }
}

}  // namespace
}  // namespace fw
