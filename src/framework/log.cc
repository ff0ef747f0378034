/*
 * Keeps one process-wide log. write filters by level through an atomic threshold read without
 * locking, formats a UTC line with the target and message escaped, then, under the facility mutex,
 * sends it to stdout and the capped file (only once configure has run) and to every observer.
 * configure replaces the settings, sets the threshold and reopens the file, starting it afresh if
 * it is already at the cap. write_file starts it afresh again whenever the next line would pass
 * the cap, so only one file is ever kept.
 */
#include "framework/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "framework/utf8.h"

namespace fw::log {
namespace {

// Every field is guarded by mutex; observer ids come from next_observer, which starts at 1 and
// only grows.
struct Facility {
  std::mutex mutex;
  Config config;
  bool configured = false;
  std::FILE* file = nullptr;
  // Bytes already in the file when it was opened plus those written since; a short write adds
  // nothing.
  std::uint64_t file_size = 0;
  std::map<int, Observer> observers;
  int next_observer = 1;
};

Facility& facility() {
  static auto* f = new Facility();  // never destroyed: threads may log during exit
  return *f;
}

// Read with relaxed order so enabled needs no lock; configure is its only writer.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

// Any open handle is closed first; with no path configured, file stays null and later records skip
// the file. An unreadable size counts as 0, as for a missing file.
void open_file(Facility& f, bool fresh_if_full) {
  if (f.file != nullptr) {
    std::fclose(f.file);
    f.file = nullptr;
  }
  if (!f.config.file) return;
  std::error_code ec;
  std::filesystem::create_directories(f.config.file->parent_path(), ec);
  auto size = std::filesystem::file_size(*f.config.file, ec);
  if (ec) size = 0;
  if (fresh_if_full && size >= f.config.max_file_bytes) {
    std::filesystem::remove(*f.config.file, ec);
    size = 0;
  }
  f.file = std::fopen(f.config.file->c_str(), "ab");
  f.file_size = f.file != nullptr ? size : 0;
}

void write_file(Facility& f, const std::string& line) {
  if (f.file == nullptr) return;
  // The size > 0 test lets a single line larger than the cap still be written into an empty file.
  // With a cap of 200 and 133 bytes already written, another 133-byte line makes 266, so the file
  // is removed and reopened empty.
  if (f.file_size > 0 && f.file_size + line.size() > f.config.max_file_bytes) {
    std::fclose(f.file);
    f.file = nullptr;
    std::error_code ec;
    std::filesystem::remove(*f.config.file, ec);
    f.file = std::fopen(f.config.file->c_str(), "wb");
    f.file_size = 0;
    if (f.file == nullptr) return;
  }
  // Flushed after every line so the record is on disk even if the process ends abruptly.
  if (std::fwrite(line.data(), 1, line.size(), f.file) == line.size()) f.file_size += line.size();
  std::fflush(f.file);
}

// For example, kind 'x', code 0x1B and 2 digits append "\x1B"; codes reach at most 0x2029, so
// twelve bytes hold the widest escape.
void append_escape(std::string& out, char kind, std::uint32_t code, int digits) {
  char text[12];
  std::snprintf(text, sizeof text, "\\%c%0*X", kind, digits, static_cast<unsigned>(code));
  out += text;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  // Fast path: text made only of printable ASCII is returned as a copy.
  const bool plain = std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_detail::sequence(text, i, bad);
    // sequence gives 0 when the bytes at i form no valid character, and bad says how many to
    // replace with a single U+FFFD, so "\xFF\xC3" becomes two replacements.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    const std::uint32_t code = utf8_detail::decode(text.substr(i, n));
    if (code == '\n')
      out += "\\n";
    else if (code == '\r')
      out += "\\r";
    else if (code == '\t')
      out += "\\t";
    else if (code < 0x20 || code == 0x7F)
      append_escape(out, 'x', code, 2);
    else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029)
      append_escape(out, 'u', code, 4);
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level,
                        std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(40 + target.size() + message.size());
  line += stamp;
  line += '[';
  line += escape_controls(target);
  line += "][";
  line += level_name(level);
  line += "] ";
  line += escape_controls(message);
  line += '\n';
  return line;
}

void configure(const Config& config) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  f.config = config;
  f.configured = true;
  g_max_level.store(static_cast<int>(config.max_level), std::memory_order_relaxed);
  open_file(f, true);
}

bool enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Formatting happens before the lock to keep the time spent holding it short. Observers run while
// the mutex is held, so an observer must not call write, add_observer or remove_observer.
void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = format_line(secs, target, level, message);
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  // Before the first configure, records reach observers only.
  if (f.configured) {
    if (f.config.to_stdout == Stdout::On) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    write_file(f, line);
  }
  for (auto& [id, observer] : f.observers) observer(level, target, message);
}

int add_observer(Observer observer) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  int id = f.next_observer++;
  f.observers.emplace(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  f.observers.erase(id);
}

}  // namespace fw::log
