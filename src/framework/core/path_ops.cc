/*
 * String operations on slash-separated paths (normalize, join, split) plus resolution of named
 * base directories. base_directory checks the name against home, temp and runtime, then the XDG
 * bases, then the application's directories below those bases, then the user's special
 * directories. It reads values only through the Environment's two callbacks, so a test can supply
 * any environment. system_environment backs those callbacks with the process environment and
 * GLib's user-directory lookup.
 */
#include "framework/core/path_ops.h"

#include <array>
#include <cstdlib>
#include <vector>

#include <glib.h>

namespace fw::core::path {
namespace {

// Empty parts are dropped, so leading, trailing and repeated slashes vanish: "/a//b/" gives "a"
// and "b". Callers decide absoluteness from the first character.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct XdgBase {
  std::string_view name;
  std::string_view variable;
  std::string_view fallback;  // below the home directory
};
// Each base falls back to its path below the home directory when its variable is unset or
// relative.
constexpr std::array<XdgBase, 4> kXdgBases{{{"data", "XDG_DATA_HOME", ".local/share"},
                                            {"config", "XDG_CONFIG_HOME", ".config"},
                                            {"cache", "XDG_CACHE_HOME", ".cache"},
                                            {"state", "XDG_STATE_HOME", ".local/state"}}};

struct UserDir {
  std::string_view name;
  std::string_view xdg;
};
// Maps the names base_directory accepts to the keys the Environment's user_dir callback takes.
constexpr std::array<UserDir, 8> kUserDirs{{{"desktop", "DESKTOP"},
                                            {"document", "DOCUMENTS"},
                                            {"download", "DOWNLOAD"},
                                            {"music", "MUSIC"},
                                            {"picture", "PICTURES"},
                                            {"public", "PUBLICSHARE"},
                                            {"template", "TEMPLATES"},
                                            {"video", "VIDEOS"}}};

// Relative values of the XDG variables are invalid and ignored, as the
// base-directory conventions say.
std::optional<std::string> absolute_variable(const Environment& env, std::string_view variable) {
  // A missing callback counts as an unset variable; accepted values come back normalized.
  auto value = env.variable ? env.variable(variable) : std::nullopt;
  if (!value || !is_absolute(*value)) return std::nullopt;
  return normalize(*value);
}

std::expected<std::string, std::string> home(const Environment& env) {
  if (auto value = absolute_variable(env, "HOME")) return *value;
  return std::unexpected("the user has no home directory");
}

std::expected<std::string, std::string> xdg_base(const Environment& env, const XdgBase& base) {
  if (auto value = absolute_variable(env, base.variable)) return *value;
  auto h = home(env);
  if (!h) return h;
  return normalize(*h + "/" + std::string(base.fallback));
}

}  // namespace

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    // ".." drops the previous kept part unless there is none or it is itself "..". Above the root
    // it is dropped, and in a relative path it is kept: "/a/../../b" gives "/b", and "../x/.."
    // gives "..".
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A path that reduces to nothing, such as "" or "a/..", becomes ".".
  return out.empty() ? "." : out;
}

// Empty parts are skipped and the result normalized, so a later absolute part does not restart the
// path: {"/a", "/b"} gives "/a/b".
std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

Split split(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  Split out;
  if (trimmed == "/") return {.dir = "/", .name = "", .stem = "", .extension = ""};
  auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) {
    out.dir = ".";
    out.name = std::string(trimmed);
  } else {
    std::string_view dir = trimmed.substr(0, slash);
    while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
    out.dir = dir.empty() ? "/" : std::string(dir);
    out.name = std::string(trimmed.substr(slash + 1));
  }
  auto dot = out.name.rfind('.');
  // The last dot splits the name: "b.tar.gz" gives stem "b.tar" and extension "gz". A leading dot,
  // as in ".bashrc" or ".", and the name ".." keep the whole name as the stem with no extension.
  if (dot == std::string::npos || dot == 0 || out.name == "..") {
    out.stem = out.name;
  } else {
    out.stem = out.name.substr(0, dot);
    out.extension = out.name.substr(dot + 1);
  }
  return out;
}

std::expected<std::string, std::string> base_directory(std::string_view name, std::string_view app_id,
                                                       const Environment& env) {
  if (name == "home") return home(env);
  // Only temp has a fixed fallback; home and runtime fail when their variable is unset or
  // relative.
  if (name == "temp") {
    if (auto value = absolute_variable(env, "TMPDIR")) return *value;
    return std::string("/tmp");
  }
  if (name == "runtime") {
    if (auto value = absolute_variable(env, "XDG_RUNTIME_DIR")) return *value;
    return std::unexpected("the user has no runtime directory");
  }
  for (const auto& base : kXdgBases) {
    if (name == base.name) return xdg_base(env, base);
  }
  // The application's own directories: its identifier below a base; its log
  // lives with the state, where the log plugin writes it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAppDirs{
      {{"app_data", "data"}, {"app_config", "config"}, {"app_cache", "cache"}, {"app_log", "state"}}};
  // An app directory is its base with "/" and app_id appended as given, so app_log is the state
  // base plus the identifier; an unresolvable base passes its error through.
  for (const auto& [app_name, base_name] : kAppDirs) {
    if (name != app_name) continue;
    for (const auto& base : kXdgBases) {
      if (base.name != base_name) continue;
      auto dir = xdg_base(env, base);
      if (!dir) return dir;
      return *dir + "/" + std::string(app_id);
    }
  }
  for (const auto& dir : kUserDirs) {
    if (name != dir.name) continue;
    auto value = env.user_dir ? env.user_dir(dir.xdg) : std::nullopt;
    // User directories have no fallback: a missing or relative value is an error.
    if (!value || !is_absolute(*value)) return std::unexpected("the user has no " + std::string(name) + " directory");
    return normalize(*value);
  }
  return std::unexpected("unknown base directory `" + std::string(name) + "`");
}

Environment system_environment() {
  return {
      .variable = [](std::string_view variable) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(variable).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .user_dir = [](std::string_view name) -> std::optional<std::string> {
        static constexpr std::array<std::pair<std::string_view, GUserDirectory>, 8> kDirs{{
            {"DESKTOP", G_USER_DIRECTORY_DESKTOP},
            {"DOCUMENTS", G_USER_DIRECTORY_DOCUMENTS},
            {"DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD},
            {"MUSIC", G_USER_DIRECTORY_MUSIC},
            {"PICTURES", G_USER_DIRECTORY_PICTURES},
            {"PUBLICSHARE", G_USER_DIRECTORY_PUBLIC_SHARE},
            {"TEMPLATES", G_USER_DIRECTORY_TEMPLATES},
            {"VIDEOS", G_USER_DIRECTORY_VIDEOS},
        }};
        for (const auto& [n, dir] : kDirs) {
          if (n != name) continue;
          // Reloading on every call lets a changed user-directories configuration take effect
          // without a restart; names outside the table give nothing.
          g_reload_user_special_dirs_cache();
          const char* value = g_get_user_special_dir(dir);
          if (value == nullptr) return std::nullopt;
          return std::string(value);
        }
        return std::nullopt;
      },
  };
}

}  // namespace fw::core::path
