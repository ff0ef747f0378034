/*
 * Passes the page's log lines into the framework log and gives the shell's log file name and size
 * limit.
 */
#include "shell/native_log.h"

#include "framework/log.h"

namespace shell {

void native_log(std::string_view level, std::string_view message) {
  // The comparison is case-sensitive, so "ERROR", "debug" or an empty level all log as info.
  fw::log::Level mapped = fw::log::Level::Info;
  if (level == "error") mapped = fw::log::Level::Error;
  else if (level == "warn") mapped = fw::log::Level::Warn;
  fw::log::write(mapped, "webview", message);
}

fw::LogPluginConfig log_plugin_config() { return {.file_name = "ornix.log", .max_file_bytes = 2'000'000}; }

}  // namespace shell
