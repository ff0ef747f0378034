#include "framework/paths.h"

#include <cstdlib>

#include <glib.h>

namespace fw::paths {
namespace {

// Read the environment at each call (not GLib's cache), so that tests and
// child processes that set XDG variables see their own values.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home == nullptr || home[0] != '/') return std::unexpected("no home directory");
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_id) {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / app_id;
}

std::expected<std::filesystem::path, std::string> app_log_dir(std::string_view app_id) {
  auto base = base_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / app_id;
}

std::filesystem::path download_dir() {
  g_reload_user_special_dirs_cache();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr) return dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace fw::paths
