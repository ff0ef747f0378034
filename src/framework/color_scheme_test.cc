#include "framework/color_scheme.h"

#include <chrono>
#include <memory>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "framework/color_scheme_follower.h"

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

// A stand-in settings portal on a session bus of the test's own (a real
// dbus-daemon), serving ReadOne from a connection of its own.
class StandInPortal {
 public:
  explicit StandInPortal(const std::string& address, guint32 scheme) : scheme_(scheme) {
    bus_ = connect(address);
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable kVtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StandInPortal*>(data);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(self->scheme_)));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &kVtable, this,
                                      nullptr, nullptr);
    GVariant* owned =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
  ~StandInPortal() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  void changed(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(
        bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), nullptr);
  }
  const char* name() const { return g_dbus_connection_get_unique_name(bus_); }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint32 scheme_;
};

template <typename Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// A peer that owns the portal's name can send as many changes as it likes:
// each change the application follows restyles every window and tells the
// page, so a flood is followed with its newest value, not change by change.
TEST(ColorSchemeFollower, AFloodOfChangesEndsInTheNewestWithoutFollowingEachOne) {
  GTestDBus* daemon = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(daemon);
  const std::string address = g_test_dbus_get_bus_address(daemon);
  {
    StandInPortal portal(address, 1);
    GDBusConnection* bus = StandInPortal::connect(address);
    ASSERT_NE(bus, nullptr);
    int changes = 0;
    bool held = true;
    auto hold = std::shared_ptr<void>(nullptr, [&held](void*) { held = false; });
    auto follower = std::make_unique<detail::ColorSchemeFollower>(
        bus, [&] { ++changes; }, hold);
    hold.reset();
    ASSERT_TRUE(iterate_until([&] { return follower->scheme() == ColorScheme::PreferDark; }));
    EXPECT_FALSE(held);  // the first answer lets the first page load go
    ASSERT_TRUE(iterate_until([&] { return changes == 1; }));

    constexpr int kFlood = 2000;
    for (int i = 0; i < kFlood; ++i) portal.changed(i % 2 == 0 ? 2 : 1);
    portal.changed(2);
    // Signals and replies from one peer arrive in order: once this answer is
    // in, every signal of the flood waits in the main loop.
    GVariant* pong = g_dbus_connection_call_sync(bus, portal.name(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(pong, nullptr);
    g_variant_unref(pong);
    ASSERT_TRUE(iterate_until([&] { return follower->scheme() == ColorScheme::PreferLight; }));
    // Whatever is still to come arrives within the quiet period.
    const auto settle =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * detail::ColorSchemeFollower::kQuietMs);
    iterate_until([&] { return std::chrono::steady_clock::now() > settle; });
    EXPECT_EQ(follower->scheme(), ColorScheme::PreferLight);
    EXPECT_LE(changes, 3) << "one change followed per signal";
    follower.reset();
    g_object_unref(bus);
  }
  g_test_dbus_down(daemon);
  g_object_unref(daemon);
}

}  // namespace
}  // namespace fw
