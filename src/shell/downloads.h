// Downloads of the main window's web view: unique destinations in the
// Downloads folder, the result reported to the page, and revealing a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace shell {

// Managed state: downloads under way and finished ones (whose index is the id).
// Each list has its own lock, held only for one list operation.
class Downloads {
 public:
  void add_pending(std::string url, std::filesystem::path destination);
  // Removes and returns the destination of the first download from `url`.
  std::optional<std::filesystem::path> take_pending(const std::string& url);
  std::uint64_t add_finished(std::filesystem::path path);
  std::optional<std::filesystem::path> finished(std::uint64_t id) const;

 private:
  mutable std::mutex pending_mutex_;
  std::vector<std::pair<std::string, std::filesystem::path>> pending_;
  mutable std::mutex finished_mutex_;
  std::vector<std::filesystem::path> finished_;
};

// A suggested name as a file name: control characters become "_", an empty
// name, "." or ".." becomes "download", and a name longer than the file system
// allows (255 bytes) loses the end of its stem, cut between characters, and
// keeps its extension.
std::string safe_file_name(std::string_view name);

// `path` itself when nothing exists there, else the first free
// "stem (n).ext" numbered at the last dot ("download" for a stem that is not
// UTF-8, no extension for one that is not). A numbered name that would not
// fit the file system keeps its numbering and extension and shortens its stem.
std::filesystem::path unique_path(const std::filesystem::path& path);

// The name a browser proposes for a taken one: numbered at the first dot, so
// a second archive.tar.gz becomes archive (1).tar.gz.
std::filesystem::path free_proposal(const std::filesystem::path& path);

// Text of bytes that may not be UTF-8, with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The download hook of the main window. Started: returns whether to allow
// (always). Finished: reports the result to the page.
bool handle_download(fw::App& app, fw::DownloadEvent& event);
bool handle_download(Downloads& downloads, fw::DownloadEvent& event);

// The script that hands a finished download's result to the page.
std::string download_result_script(const std::string& file_name, std::optional<std::uint64_t> id, bool success);

// Fails at once for an unknown id; otherwise `done` tells how showing it ended.
std::expected<void, std::string> native_reveal_download(fw::App& app, Downloads& downloads, std::uint64_t id,
                                                        fw::Opened done);

}  // namespace shell
