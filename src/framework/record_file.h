// Small records the application keeps for itself across launches (settings
// that stick): read as hostile files, written so that a reader only ever
// sees the old record or the new one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

enum class RecordProblem : std::uint8_t { Missing, Refused };

struct RecordError {
  RecordProblem problem = RecordProblem::Refused;
  std::string text;  // one line for the log
};

// The whole content of a regular file of at most `cap` bytes, never holding
// more than `cap` + 1 bytes of it. Nothing else is read: not a symbolic link
// (the file itself may not be one), a directory, a FIFO or a device, which
// are refused without waiting on them; nor a file larger than `cap` (sparse
// or growing while it is read). A file that is not there (or whose folder is
// not one) is Missing; everything else is Refused. The text completes the
// file's name in a sentence: "is not a regular file", "is a symbolic link",
// "is larger than N bytes", "cannot be opened: ..." or "cannot be read: ...".
// Every record the application keeps reads through here.
std::expected<std::string, RecordError> read_small_record(const std::filesystem::path& path, std::size_t cap);

// Writes `text` as `dir/name`, creating `dir`: through the temporary file
// `dir/name.tmp`, flushed to the disk and renamed over the record. On any
// failure the temporary file is removed and the old record stays.
std::expected<void, std::string> write_record(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view text);

// Saves one record in the background, from any thread: saves asked for while
// one is being written collapse into the newest, so the file ends as the last
// call said and the caller never waits for the disk. A process that ends
// normally (exit) first waits a few seconds at most for saves still being
// written, so that the last one (the window's size as it was closed) is kept.
class RecordWriter {
 public:
  using Failed = std::function<void(const std::string& error)>;
  RecordWriter(std::string name, Failed on_failure) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->on_failure = std::move(on_failure);
  }
  void save(std::filesystem::path dir, std::string text);
  // Blocks until nothing is left to write (tests).
  void flush();

 private:
  struct State {
    std::string name;
    Failed on_failure;
    std::mutex mutex;
    std::condition_variable idle;
    std::optional<std::pair<std::filesystem::path, std::string>> next;
    bool writing = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace fw
