#include "shell/downloads.h"

namespace shell {

void Downloads::add_pending(std::string url, std::filesystem::path destination) {
  std::lock_guard lock(pending_mutex_);
  pending_.emplace_back(std::move(url), std::move(destination));
}

std::optional<std::filesystem::path> Downloads::take_pending(const std::string& url) {
  std::lock_guard lock(pending_mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first == url) {
      auto path = std::move(it->second);
      pending_.erase(it);
      return path;
    }
  }
  return std::nullopt;
}

std::uint64_t Downloads::add_finished(std::filesystem::path path) {
  std::lock_guard lock(finished_mutex_);
  finished_.push_back(std::move(path));
  return finished_.size() - 1;
}

std::optional<std::filesystem::path> Downloads::finished(std::uint64_t id) const {
  std::lock_guard lock(finished_mutex_);
  if (id >= finished_.size()) return std::nullopt;
  return finished_[id];
}

bool handle_download(fw::App&, fw::DownloadEvent&) { return true; }

std::expected<void, std::string> native_reveal_download(fw::App& app, Downloads& downloads, std::uint64_t id) {
  auto path = downloads.finished(id);
  if (!path) return std::unexpected("unknown download");
  return app.opener().reveal(*path);
}

}  // namespace shell
