#include "shell/downloads.h"

#include <system_error>

#include "framework/json.h"
#include "framework/log.h"
#include "framework/url.h"
#include "shell/loggable.h"
#include "shell/native_log.h"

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

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    auto n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Any error while reading an entry's metadata counts as free.
bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

std::filesystem::path numbered(const std::filesystem::path& parent, const std::string& stem, std::uint64_t n,
                               const std::string& rest) {
  return parent / (stem + " (" + std::to_string(n) + ")" + rest);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto n = utf8_sequence(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::filesystem::path unique_path(const std::filesystem::path& path) {
  if (!taken(path)) return path;
  const std::string stem_bytes = path.stem().string();
  const std::string ext_bytes = path.extension().string();  // with its dot
  const std::string stem = is_utf8(stem_bytes) ? stem_bytes : "download";
  const std::string ext = is_utf8(ext_bytes) ? ext_bytes : "";
  const auto parent = path.parent_path();
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = numbered(parent, stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
}

std::filesystem::path free_proposal(const std::filesystem::path& path) {
  if (!taken(path)) return path;
  const std::string name = path.filename().string();
  const auto dot = name.find('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : name.substr(dot);
  const auto parent = path.parent_path();
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = numbered(parent, stem, n, rest);
    if (!taken(candidate)) return candidate;
  }
}

std::string download_result_script(const std::string& file_name, std::optional<std::uint64_t> id, bool success) {
  fw::Json result = fw::Json::object();  // members come out sorted by name
  result["fileName"] = file_name;
  result["id"] = id ? fw::Json(*id) : fw::Json(nullptr);
  result["location"] = "downloads";
  result["revealable"] = success;
  result["success"] = success;
  return "window.__ORNIX_NATIVE_DOWNLOAD__ && window.__ORNIX_NATIVE_DOWNLOAD__(" +
         result.dump(-1, ' ', false, fw::Json::error_handler_t::replace) + ")";
}

bool handle_download(Downloads& downloads, fw::DownloadEvent& event) {
  if (event.kind == fw::DownloadEvent::Kind::Started) {
    event.destination = unique_path(free_proposal(event.destination));
    if (fw::log::enabled(fw::log::Level::Info)) {
      auto url = fw::Url::parse(event.url);
      std::string source = url ? loggable(*url) : std::string("(unparsable URL)");
      fw::log::info(kLogTarget, "download started: " + source + " -> " + event.destination.string());
    }
    downloads.add_pending(event.url, event.destination);
    return true;
  }

  auto recorded = downloads.take_pending(event.url);
  std::optional<std::filesystem::path> path = event.path ? event.path : recorded;
  std::string file_name;
  std::optional<std::uint64_t> id;
  if (path) {
    file_name = lossy_utf8(path->filename().string());
    if (event.success) id = downloads.add_finished(*path);
  }
  if (fw::log::enabled(fw::log::Level::Info))
    fw::log::info(kLogTarget, "download finished: " + file_name + " success=" + (event.success ? "true" : "false"));
  if (event.window) event.window->eval(download_result_script(file_name, id, event.success));
  return true;
}

bool handle_download(fw::App& app, fw::DownloadEvent& event) {
  auto downloads = app.state<Downloads>();
  if (!downloads) {
    fw::log::error(kLogTarget, "downloads are not managed; letting the download through untracked");
    return true;
  }
  return handle_download(*downloads, event);
}

std::expected<void, std::string> native_reveal_download(fw::App& app, Downloads& downloads, std::uint64_t id) {
  auto path = downloads.finished(id);
  if (!path) return std::unexpected("unknown download");
  return app.opener().reveal(*path);
}

}  // namespace shell
