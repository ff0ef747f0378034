// Settings the person chose that the next launch starts from: the print
// dialog's printer, paper and orientation, and the main window's size and
// maximised state. Each is a small record in the application's data
// directory, read as hostile input: anything that is not a small regular
// file holding exactly such a record is ignored with a log line and left as
// it is.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/record_file.h"

namespace shell {

inline constexpr std::string_view kPrintSettingsFile = "print-settings.json";
inline constexpr std::string_view kWindowStateFile = "window-state.json";
// Both records are a few dozen bytes.
inline constexpr std::size_t kKeptRecordCap = 4096;

std::expected<fw::PrintSetup, std::string> parse_print_setup(std::string_view text);
std::string format_print_setup(const fw::PrintSetup& setup);

std::expected<fw::WindowGeometry, std::string> parse_window_state(std::string_view text);
std::string format_window_state(const fw::WindowGeometry& geometry);

// The window definition as the kept state says: its size (never below the
// definition's minimum) and whether it starts maximised.
fw::WindowDef with_window_state(fw::WindowDef def, const fw::WindowGeometry& state);

// Managed state: reads each record once, on first use, and writes changes in
// the background. A file it refused is never written over in the same run.
class KeptSettings {
 public:
  explicit KeptSettings(std::optional<std::filesystem::path> data_dir);

  std::optional<fw::PrintSetup> print_setup();
  void remember_print_setup(const fw::PrintSetup& setup);

  std::optional<fw::WindowGeometry> window_state();
  void remember_window_state(const fw::WindowGeometry& geometry);

  // Waits for the background writes (tests).
  void flush();

 private:
  void read_print_setup_locked();

  std::optional<std::filesystem::path> data_dir_;
  std::mutex mutex_;
  bool print_read_ = false;
  bool print_refused_ = false;
  bool window_refused_ = false;
  std::optional<fw::PrintSetup> print_;
  std::optional<fw::WindowGeometry> window_;
  fw::RecordWriter print_writer_;
  fw::RecordWriter window_writer_;
};

}  // namespace shell
