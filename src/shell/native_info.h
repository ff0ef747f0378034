// The description of the shell that the page reads as window.__ORNIX_NATIVE__.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace shell {

inline constexpr std::uint32_t kBridgeVersion = 1;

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
  bool notifications_available = false;
  bool verbose = false;
  static NativeInfoEnvironment current();  // the adapter and ORNIX_NATIVE_VERBOSE
};

NativeInfo native_info(const fw::App& app, std::optional<std::string> web_build);
NativeInfo native_info(const fw::App& app, std::optional<std::string> web_build,
                       const NativeInfoEnvironment& environment);

// Compact JSON, members in their fixed order.
std::string to_json(const NativeInfo& info);

// The script injected into every main-frame document, with the description in
// place of each occurrence of the placeholder.
std::string prepare_bootstrap(const NativeInfo& info);
std::string prepare_bootstrap(const NativeInfo& info, std::string_view script_template);

}  // namespace shell
