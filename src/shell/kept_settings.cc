/*
 * Reads, checks and writes the two kept records, the print settings and the window state, as
 * indented JSON. A parse function accepts an object only when every field it knows is there, of
 * the right type and in range; other keys are ignored, and each error names the field.
 * KeptSettings caches both values under one mutex. It reads the print record once and the window
 * record on each window_state call, and hands new records to a RecordWriter outside the lock. A
 * setting whose file was refused or failed to parse is marked, so this run never writes over it.
 */
#include "shell/kept_settings.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "framework/json.h"
#include "framework/log.h"
#include "shell/native_log.h"

namespace shell {
namespace {

// Printer names of up to 256 bytes and paper names of up to 64 bytes are read; one byte more is
// refused.
constexpr std::size_t kMaxPrinterBytes = 256;
constexpr std::size_t kMaxPaperNameBytes = 64;
// The largest sheets any printer takes (plotters) are a few metres long.
constexpr double kMaxPaperMm = 10000;
// Larger than any screen; a size beyond it is not one a window had.
constexpr std::int64_t kMaxWindowSide = 32768;

struct OrientationName {
  fw::PageOrientation orientation;
  std::string_view name;
};
constexpr OrientationName kOrientations[] = {
    {fw::PageOrientation::Portrait, "portrait"},
    {fw::PageOrientation::Landscape, "landscape"},
    {fw::PageOrientation::ReversePortrait, "reverse-portrait"},
    {fw::PageOrientation::ReverseLandscape, "reverse-landscape"},
};

// The error names the missing key, e.g. no "paper".
std::expected<const fw::Json*, std::string> member(const fw::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("no \"") + key + "\"");
  return &*it;
}

// True when text has no control byte (below 0x20, or 0x7F); bytes from 0x80 up pass, so UTF-8
// names such as Bürodrucker are accepted.
bool printable(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// NaN and infinities fail isfinite, and the range includes both ends, so 1 and 10000 pass while
// 0.5 and 1e300 do not.
std::expected<double, std::string> millimetres(const fw::Json& paper, const char* key) {
  auto value = member(paper, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return std::unexpected(std::string("\"") + key + "\" is not a number");
  const double mm = (*value)->get<double>();
  if (!std::isfinite(mm) || mm < 1 || mm > kMaxPaperMm)
    return std::unexpected(std::string("\"") + key + "\" is not between 1 and 10000");
  return mm;
}

// is_unsigned_integer is checked before any get, so -5 and 1000.5 are refused. Within 1 to 32768
// the cast to int keeps the value.
std::expected<int, std::string> window_side(const fw::Json& object, const char* key) {
  auto value = member(object, key);
  if (!value) return std::unexpected(value.error());
  if (!fw::is_unsigned_integer(**value) || (*value)->get<std::uint64_t>() < 1 ||
      (*value)->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxWindowSide))
    return std::unexpected(std::string("\"") + key + "\" is not a whole number from 1 to 32768");
  return static_cast<int>((*value)->get<std::uint64_t>());
}

void log_unreadable(std::string_view name, const std::string& error) {
  fw::log::warn(kLogTarget, "ignoring " + std::string(name) + ": " + error + "; it is left as it is");
}

// Missing: nothing is there. Read: the text was filled in. Refused: something is there that must
// be left as it is.
enum class Kept : std::uint8_t { Missing, Read, Refused };

// The record at `name` in the data directory. Anything there that is not a
// small regular record is refused (and logged); this run then writes no
// record over it.
Kept read_kept(const std::optional<std::filesystem::path>& dir, std::string_view name, std::string& text) {
  if (!dir) return Kept::Missing;
  auto read = fw::read_small_record(*dir / name, kKeptRecordCap);
  if (read) {
    text = std::move(*read);
    return Kept::Read;
  }
  // A missing record is not refused, so a later remember may create it.
  if (read.error().problem == fw::RecordProblem::Missing) return Kept::Missing;
  log_unreadable(name, "it " + read.error().text);
  return Kept::Refused;
}

}  // namespace

// Fields are checked in order and the first failure is returned. The printer may be empty, but the
// paper name needs at least one byte.
std::expected<fw::PrintSetup, std::string> parse_print_setup(std::string_view text) {
  auto json = fw::parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected("not a JSON object");
  fw::PrintSetup setup;

  auto printer = member(*json, "printer");
  if (!printer) return std::unexpected(printer.error());
  if (!(*printer)->is_string()) return std::unexpected("\"printer\" is not a text");
  setup.printer = (*printer)->get<std::string>();
  if (setup.printer.size() > kMaxPrinterBytes || !printable(setup.printer))
    return std::unexpected("\"printer\" is not a printer name");

  auto paper = member(*json, "paper");
  if (!paper) return std::unexpected(paper.error());
  if (!(*paper)->is_object()) return std::unexpected("\"paper\" is not an object");
  auto name = member(**paper, "name");
  if (!name) return std::unexpected(name.error());
  if (!(*name)->is_string()) return std::unexpected("\"name\" is not a text");
  setup.paper.name = (*name)->get<std::string>();
  if (setup.paper.name.empty() || setup.paper.name.size() > kMaxPaperNameBytes || !printable(setup.paper.name))
    return std::unexpected("\"name\" is not a paper name");
  auto width = millimetres(**paper, "widthMm");
  if (!width) return std::unexpected(width.error());
  auto height = millimetres(**paper, "heightMm");
  if (!height) return std::unexpected(height.error());
  setup.paper.width_mm = *width;
  setup.paper.height_mm = *height;

  auto orientation = member(*json, "orientation");
  if (!orientation) return std::unexpected(orientation.error());
  // A non-string orientation takes the same path as an unknown name and ends in the same error.
  const auto* known = (*orientation)->is_string()
                          ? std::ranges::find(kOrientations, (*orientation)->get<std::string>(), &OrientationName::name)
                          : std::ranges::end(kOrientations);
  if (known == std::ranges::end(kOrientations)) return std::unexpected("\"orientation\" is not an orientation");
  setup.orientation = known->orientation;
  return setup;
}

std::string format_print_setup(const fw::PrintSetup& setup) {
  fw::OrderedJson paper;
  paper["name"] = setup.paper.name;
  paper["widthMm"] = setup.paper.width_mm;
  paper["heightMm"] = setup.paper.height_mm;
  fw::OrderedJson out;
  out["printer"] = setup.printer;
  out["paper"] = std::move(paper);
  // The enum is turned back into its name through the same table parse uses, so every orientation
  // reads back as itself.
  out["orientation"] = std::ranges::find(kOrientations, setup.orientation, &OrientationName::orientation)->name;
  // Invalid UTF-8 in a name is replaced rather than making the dump fail. The record is parsed
  // again before it is kept.
  return out.dump(2, ' ', false, fw::OrderedJson::error_handler_t::replace) + "\n";
}

std::expected<fw::WindowGeometry, std::string> parse_window_state(std::string_view text) {
  auto json = fw::parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected("not a JSON object");
  fw::WindowGeometry state;
  auto width = window_side(*json, "width");
  if (!width) return std::unexpected(width.error());
  auto height = window_side(*json, "height");
  if (!height) return std::unexpected(height.error());
  auto maximized = member(*json, "maximized");
  if (!maximized) return std::unexpected(maximized.error());
  if (!(*maximized)->is_boolean()) return std::unexpected("\"maximized\" is not true or false");
  state.width = *width;
  state.height = *height;
  state.maximized = (*maximized)->get<bool>();
  return state;
}

std::string format_window_state(const fw::WindowGeometry& geometry) {
  fw::OrderedJson out;
  out["width"] = geometry.width;
  out["height"] = geometry.height;
  out["maximized"] = geometry.maximized;
  return out.dump(2) + "\n";
}

// A kept 300x200 under a 760x560 minimum opens at 760x560, and maximized chooses the start mode.
fw::WindowDef with_window_state(fw::WindowDef def, const fw::WindowGeometry& state) {
  def.width = std::max(def.min_width, state.width);
  def.height = std::max(def.min_height, state.height);
  def.start = state.maximized ? fw::WindowStart::Maximized : fw::WindowStart::Normal;
  return def;
}

// Each writer is named by its record's file and reports failed writes only as warnings.
KeptSettings::KeptSettings(std::optional<std::filesystem::path> data_dir)
    : data_dir_(std::move(data_dir)),
      print_writer_(
          std::string(kPrintSettingsFile),
          [](const std::string& error) { fw::log::warn(kLogTarget, "could not keep the print settings: " + error); }),
      window_writer_(std::string(kWindowStateFile), [](const std::string& error) {
        fw::log::warn(kLogTarget, "could not keep the window's size: " + error);
      }) {}

void KeptSettings::read_print_setup_locked() {
  // std::exchange sets the flag before reading, so the file is looked at once per run even when it
  // is missing or refused. The caller holds mutex_.
  if (std::exchange(print_read_, true)) return;
  std::string text;
  switch (read_kept(data_dir_, kPrintSettingsFile, text)) {
    case Kept::Missing:
      return;
    case Kept::Refused:
      print_refused_ = true;
      return;
    case Kept::Read:
      break;
  }
  if (auto setup = parse_print_setup(text)) {
    print_ = std::move(*setup);
  } else {
    // A record that reads but does not parse also blocks writing for the rest of the run.
    log_unreadable(kPrintSettingsFile, setup.error());
    print_refused_ = true;
  }
}

std::optional<fw::PrintSetup> KeptSettings::print_setup() {
  std::lock_guard lock(mutex_);
  read_print_setup_locked();
  return print_;
}

void KeptSettings::remember_print_setup(const fw::PrintSetup& setup) {
  // Formatting is done before taking the lock, keeping the JSON work outside the mutex.
  std::string record = format_print_setup(setup);
  {
    std::lock_guard lock(mutex_);
    // Reading first lets a choice equal to the kept record be skipped, and makes a refused file
    // known before any write.
    read_print_setup_locked();
    if (print_ == setup) return;
    // print_ changes even when nothing is written, so this run's next print starts from the new
    // choice.
    print_ = setup;
    if (print_refused_ || !data_dir_) return;
    // A record the next launch would refuse is never written: it would stay
    // in place, refused, and no later choice would be kept again.
    if (auto checked = parse_print_setup(record); !checked) {
      fw::log::warn(kLogTarget, "not keeping the print settings: " + checked.error());
      return;
    }
  }
  // Saved after the lock is released; the writer does the work in the background.
  print_writer_.save(*data_dir_, std::move(record));
}

std::optional<fw::WindowGeometry> KeptSettings::window_state() {
  std::lock_guard lock(mutex_);
  std::string text;
  // Unlike the print record, this one is read again on every call.
  switch (read_kept(data_dir_, kWindowStateFile, text)) {
    case Kept::Missing:
      return std::nullopt;
    case Kept::Refused:
      window_refused_ = true;
      return std::nullopt;
    case Kept::Read:
      break;
  }
  auto state = parse_window_state(text);
  if (!state) {
    log_unreadable(kWindowStateFile, state.error());
    window_refused_ = true;
    return std::nullopt;
  }
  window_ = *state;
  return *state;
}

void KeptSettings::remember_window_state(const fw::WindowGeometry& geometry) {
  std::string record = format_window_state(geometry);
  {
    std::lock_guard lock(mutex_);
    // window_ holds only what this object read or remembered, and window_refused_ is set only by
    // window_state, so a refusal stops the remembers that follow that call.
    if (window_ == geometry) return;
    window_ = geometry;
    if (window_refused_ || !data_dir_) return;
    if (auto checked = parse_window_state(record); !checked) {
      fw::log::warn(kLogTarget, "not keeping the window's size: " + checked.error());
      return;
    }
  }
  window_writer_.save(*data_dir_, std::move(record));
}

void KeptSettings::flush() {
  print_writer_.flush();
  window_writer_.flush();
}

}  // namespace shell
