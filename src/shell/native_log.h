// The page's way into the log, and the log facility's settings for the shell.
#pragma once

#include <string_view>

#include "framework/app.h"

namespace shell {

inline constexpr std::string_view kLogTarget = "ornix_chat_lib::shell";

// Writes one record with target "webview"; "error" and "warn" keep their
// level, everything else is info.
void native_log(std::string_view level, std::string_view message);

fw::LogPluginConfig log_plugin_config();

}  // namespace shell
