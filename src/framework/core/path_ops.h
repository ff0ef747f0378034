// Path arithmetic for pages: the lexical operations on "/"-separated paths
// (nothing here touches the file system) and the base directories of the
// XDG conventions, resolved from an environment that tests can supply.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fw::core::path {

// Longer paths are refused: the kernel refuses them too (PATH_MAX).
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxJoinParts = 256;

bool is_absolute(std::string_view path);

// Lexical normal form: "." and empty components dropped, ".." takes the
// component before it away ("/.." is "/", a relative path keeps leading
// ".."), no trailing separator; the empty path is ".".
std::string normalize(std::string_view path);

// The parts joined with "/" and normalised; an absolute part does not restart
// the path ("a" and "/b" give "a/b"), so a page cannot be surprised by a part
// it did not expect to be absolute.
std::string join(std::span<const std::string> parts);

struct Split {
  std::string dir;        // "." for a bare name, "/" for the root
  std::string name;       // the last component, "" for the root
  std::string stem;       // the name without its extension
  std::string extension;  // after the last dot, without it; "" for ".bashrc"
};
Split split(std::string_view path);

// A base directory by its page name: "home", "data", "config", "cache",
// "state", "runtime", "temp", the application's own "app_data",
// "app_config", "app_cache", "app_log", and the user directories "desktop",
// "document", "download", "music", "picture", "public", "template", "video".
struct Environment {
  std::function<std::optional<std::string>(std::string_view variable)> variable;
  // The XDG user directory of that name ("DOWNLOAD", …), when it is set.
  std::function<std::optional<std::string>(std::string_view name)> user_dir;
};
std::expected<std::string, std::string> base_directory(std::string_view name, std::string_view app_id,
                                                       const Environment& env);

// The process's environment and the user's user-dirs.dirs, read at each call.
Environment system_environment();

}  // namespace fw::core::path
