// Per-user directories of the XDG base-directory specification.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fw::paths {

// $XDG_DATA_HOME/<app id>, default ~/.local/share/<app id>.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_id);
// $XDG_STATE_HOME/<app id>, default ~/.local/state/<app id>.
std::expected<std::filesystem::path, std::string> app_log_dir(std::string_view app_id);
// The XDG user directory DOWNLOAD; the current folder when there is none.
std::filesystem::path download_dir();

}  // namespace fw::paths
