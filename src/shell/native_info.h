// The description of the shell that the page reads as window.__ORNIX_NATIVE__.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bridge_version.h"
#include "base/build_settings.h"
#include "framework/app.h"

namespace shell {

// When this shell lists a capability in the native info.
enum class Offered : std::uint8_t {
  Always,
  WithNotifications,  // only when the notification service can be used
  Never,              // shells of other platforms list it; pages may ask for it
};

struct Capability {
  std::string_view name;
  Offered offered;
};

// Every capability a page may meet, in the order the native info lists them.
// The page's declarations (the `Capability` union) are written from this table.
inline constexpr std::array<Capability, 10> kCapabilities = {{
    {"openExternal", Offered::Always},
    {"downloads", Offered::Always},
    {"nativeLog", Offered::Always},
    {"webBundleUpdates", Offered::Always},
    {"deepLinks", Offered::Always},
    {"systemAudio", Offered::Always},
    {"print", Offered::Always},
    {"notifications", Offered::WithNotifications},
    {"appleSignIn", Offered::Never},
    {"systemBars", Offered::Never},
}};

struct NativeInfo {
  std::string platform;
  std::string shell_version;
  std::uint32_t bridge_version = kBridgeVersion;
  std::string flavor;
  std::string web_origin;
  std::string update_origin;
  std::optional<std::string> web_build;
  std::string app_id;
  std::vector<std::string> capabilities;
  bool verbose_logging = false;
};

// Inputs that come from outside the configuration, so tests can set them.
struct NativeInfoEnvironment {
  // The web deployment origin of this build, for a configuration without one.
  std::string built_in_web_origin;
  bool notifications_available = false;
  bool verbose = false;
  // The build's settings, the adapter and ORNIX_NATIVE_VERBOSE.
  static NativeInfoEnvironment current(const BuildSettings& settings);
};

NativeInfo native_info(const fw::App& app, std::optional<std::string> web_build,
                       const NativeInfoEnvironment& environment);

// The description with "notifications" last among the capabilities when a
// notification server is there, and without it when not.
NativeInfo with_notifications(NativeInfo info, bool available);

// Tells a loaded page the capabilities it may use now: the event
// "ornix:capabilities-changed" with `detail.capabilities`.
std::string capabilities_event_script(const NativeInfo& info);

// Keeps the main window's description in step with the notification server
// as it starts, stops or restarts: documents loaded later get the new one,
// and a loaded page hears the event above. `first_load_hold` is released
// once the server's presence is first known.
void follow_notification_server(fw::App& app, NativeInfo info, std::shared_ptr<void> first_load_hold);

// Compact JSON, members in their fixed order.
std::string to_json(const NativeInfo& info);

// The script injected into every main-frame document, with the description in
// place of each occurrence of the placeholder.
std::string prepare_bootstrap(const NativeInfo& info);
std::string prepare_bootstrap(const NativeInfo& info, std::string_view script_template);

}  // namespace shell
