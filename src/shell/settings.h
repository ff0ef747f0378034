// Deployment settings of the shell: the "ornix" section of the plugin settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace shell {

// The member's value when the section is an object holding it as a JSON string.
std::optional<std::string> shell_setting(const fw::App& app, std::string_view name);
std::optional<std::string> shell_setting(const fw::Json& plugins, std::string_view name);

}  // namespace shell
