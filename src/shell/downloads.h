// Downloads of the main window's web view: unique destinations in the
// Downloads folder, the result reported to the page, and revealing a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.h"

namespace shell {

// Managed state: downloads under way and finished ones (whose index is the id).
class Downloads {
 public:
  void add_pending(std::string url, std::filesystem::path destination);
  std::optional<std::filesystem::path> take_pending(const std::string& url);
  std::uint64_t add_finished(std::filesystem::path path);
  std::optional<std::filesystem::path> finished(std::uint64_t id) const;

 private:
  mutable std::mutex pending_mutex_;
  std::vector<std::pair<std::string, std::filesystem::path>> pending_;
  mutable std::mutex finished_mutex_;
  std::vector<std::filesystem::path> finished_;
};

// The download hook of the main window. Started: returns whether to allow.
bool handle_download(fw::App& app, fw::DownloadEvent& event);

std::expected<void, std::string> native_reveal_download(fw::App& app, Downloads& downloads, std::uint64_t id);

}  // namespace shell
