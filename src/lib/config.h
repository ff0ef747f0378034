// The build-time configuration of the application: identity, the one window,
// plugin settings. What pages may call, and who may call it, is the command
// registry (lib/commands.h).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/build_settings.h"
#include "framework/app.h"

namespace lib {

inline constexpr std::string_view kProductName = "ORNIX Chat";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kPackageName = "ornix-chat";
inline constexpr std::string_view kDescription = "ORNIX Chat for macOS and iOS";
inline constexpr std::string_view kAuthors = "Ornix";

// Fails when the settings cannot make a working application (no identifier,
// an origin that is not an absolute http(s) URL, a development server that is
// not on this machine).
std::expected<fw::Config, std::string> app_config(const BuildSettings& settings);

// The configuration plus the built-in web build.
std::expected<fw::Context, std::string> build_context(const BuildSettings& settings,
                                                      std::unique_ptr<fw::AssetProvider> assets);

}  // namespace lib
