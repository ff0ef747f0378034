// The one log of the process: standard output and a size-capped file, one
// line per record whatever it holds, "[date][time][target][LEVEL] message" in
// UTC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fw::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class Stdout : std::uint8_t { Off, On };

struct Config {
  Stdout to_stdout = Stdout::On;
  std::optional<std::filesystem::path> file;  // created with its parents when missing
  Level max_level = Level::Info;
  std::uint64_t max_file_bytes = 2'000'000;  // the "keep one" cap
};

// Replaces the outputs. Until the first call, records go nowhere (but still
// reach observers), so libraries can log freely in tests.
void configure(const Config& config);

// Cheap test for callers that would otherwise build an expensive message.
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

// Text that stays on one line: control characters (C0, DEL, C1 and the
// Unicode line and paragraph separators) become escapes such as \n, \x1B or
// \u2028, and invalid UTF-8 becomes U+FFFD.
std::string escape_controls(std::string_view text);

// Formats one line exactly as written, including the trailing line feed; the
// target and message are escaped, so every record is exactly one line.
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message);

std::string_view level_name(Level level);

// Observers see every record that passes the level filter. Tests use them to
// assert on what the shell logs without reading files.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

}  // namespace fw::log
