/*
 * Tracks downloads from start to finish and picks their file names. When a download starts,
 * handle_download makes the destination folder if needed, cleans the suggested name, picks a free
 * path and records it as pending under its URL. When it ends, the pending record for that URL is
 * taken, a successful file gets an id in the finished list, and the page is told the result by
 * script. native_reveal_download later turns such an id back into a path; each of the two lists
 * has its own mutex.
 */
#include "shell/downloads.h"

#include <system_error>

#include "framework/json.h"
#include "framework/log.h"
#include "framework/url.h"
#include "framework/utf8.h"
#include "shell/loggable.h"
#include "shell/native_log.h"

namespace shell {

// Several downloads of one URL can be pending at once; take_pending takes the oldest.
void Downloads::add_pending(std::string url, std::filesystem::path destination) {
  std::lock_guard lock(pending_mutex_);
  pending_.emplace_back(std::move(url), std::move(destination));
}

// Removes and returns the first record for url; returns nothing when none matches.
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

// The id is the path's index, and entries are never removed, so an id stays valid.
std::uint64_t Downloads::add_finished(std::filesystem::path path) {
  std::lock_guard lock(finished_mutex_);
  finished_.push_back(std::move(path));
  return finished_.size() - 1;
}

// Returns a copy, so the path stays usable after the lock is released.
std::optional<std::filesystem::path> Downloads::finished(std::uint64_t id) const {
  std::lock_guard lock(finished_mutex_);
  if (id >= finished_.size()) return std::nullopt;
  return finished_[id];
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // s must not be empty; both callers call it only while their input is non-empty.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // For example, 0xE0 0x9F 0x80 is rejected because after 0xE0 the second byte must be at least
  // 0xA0; other leads allow 0x80 to 0xBF.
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
  // Too few bytes for the lead's length counts as invalid, not as a partial sequence.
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

// Any error while reading an entry's metadata counts as free. Every name
// asked about fits the file system, so "name too long" never passes for free.
bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

// The longest file name of the file systems a Downloads folder lives on.
constexpr std::size_t kMaxNameBytes = 255;
// A longer "extension" is part of the name rather than its type.
constexpr std::size_t kMaxExtensionBytes = kMaxNameBytes / 2;

// At most `size` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// stem, then tail (numbering and extension), with the stem shortened until
// the name fits.
std::string fitted(std::string_view stem, std::string_view tail) {
  // Example: the tail " (2).txt" is 8 bytes, so the stem keeps at most 247 bytes; a tail of 255
  // bytes or more leaves no room for the stem at all.
  const std::size_t room = kMaxNameBytes > tail.size() ? kMaxNameBytes - tail.size() : 0;
  return std::string(cut_utf8(stem, room)) + std::string(tail);
}

std::filesystem::path numbered(const std::filesystem::path& parent, const std::string& stem, std::uint64_t n,
                               const std::string& rest) {
  return parent / fitted(stem, " (" + std::to_string(n) + ")" + rest);
}

// A name split before `dot` (npos: no extension). A tail too long to be kept
// whole when the name is shortened is split at the last dot instead, or not
// at all.
std::pair<std::string, std::string> split_at(const std::string& name, std::size_t dot) {
  // Example: split at its first dot, "a.tar.gz" keeps ".tar.gz" whole. If that tail were longer
  // than 127 bytes, the last dot would be tried, and if that were also too long the name would not
  // be split.
  if (dot != std::string::npos && name.size() - dot > kMaxExtensionBytes) dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot > kMaxExtensionBytes) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// C0 controls, DEL and the C1 range.
bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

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

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t bad = 0;
    // A valid sequence is copied, or replaced by one '_' when it decodes to a control; otherwise
    // the next `bad` bytes are copied unchanged.
    const std::size_t n = fw::utf8_detail::sequence(name, i, bad);
    if (n > 0 && is_control(fw::utf8_detail::decode(name.substr(i, n)))) {
      out += '_';
      i += n;
    } else if (n > 0) {
      out.append(name.substr(i, n));
      i += n;
    } else {
      out.append(name.substr(i, bad));
      i += bad;
    }
  }
  // A name that cleans to nothing or to a dot entry falls back to "download".
  if (out.empty() || out == "." || out == "..") return "download";
  // A dot in first place starts a hidden name, not an extension, so the name is not split there.
  auto [stem, ext] = split_at(out, out.rfind('.') == 0 ? std::string::npos : out.rfind('.'));
  return fitted(stem, ext);
}

std::filesystem::path unique_path(const std::filesystem::path& path) {
  // A free path is returned unchanged. Otherwise " (n)" goes before the last extension, counting
  // up from 1, so "a.tar.gz" gives "a.tar (1).gz".
  if (!taken(path)) return path;
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  auto [stem, ext] = split_at(name, dot == 0 ? std::string::npos : dot);
  // Numbered names are built only from valid UTF-8: an invalid stem becomes "download" and an
  // invalid extension is dropped.
  if (!is_utf8(stem)) stem = "download";
  if (!is_utf8(ext)) ext.clear();
  const auto parent = path.parent_path();
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = numbered(parent, stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
}

std::filesystem::path free_proposal(const std::filesystem::path& path) {
  // Unlike unique_path, the number goes before the first dot, so "a.tar.gz" gives "a (1).tar.gz";
  // the parts are not checked for valid UTF-8 here.
  if (!taken(path)) return path;
  const std::string name = path.filename().string();
  const auto [stem, rest] = split_at(name, name.find('.'));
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
  // The page function is called only if the page defines it.
  return "window.__ORNIX_NATIVE_DOWNLOAD__ && window.__ORNIX_NATIVE_DOWNLOAD__(" +
         result.dump(-1, ' ', false, fw::Json::error_handler_t::replace) + ")";
}

bool handle_download(Downloads& downloads, fw::DownloadEvent& event) {
  if (event.kind == fw::DownloadEvent::Kind::Started) {
    const auto folder = event.destination.parent_path();
    // The user's Downloads folder may be configured and not made yet.
    if (std::error_code ec; !folder.empty() && !std::filesystem::exists(folder, ec)) {
      // A failure is logged, and the download goes on.
      std::filesystem::create_directories(folder, ec);
      if (ec) fw::log::warn(kLogTarget, "could not create the downloads folder: " + ec.message());
    }
    // The suggested name is cleaned, then numbered before its first dot if the path is taken;
    // unique_path checks the result again and numbers before the last dot if it is taken by then.
    event.destination = unique_path(free_proposal(folder / safe_file_name(event.destination.filename().string())));
    if (fw::log::enabled(fw::log::Level::Info)) {
      auto url = fw::Url::parse(event.url);
      std::string source = url ? loggable(*url) : std::string("(unparsable URL)");
      fw::log::info(kLogTarget, "download started: " + source + " -> " + event.destination.string());
    }
    // Recorded with the final destination, so the finish can report the name actually used.
    downloads.add_pending(event.url, event.destination);
    return true;
  }

  auto recorded = downloads.take_pending(event.url);
  // A path from the finish event wins over the recorded one; with neither, the page gets an empty
  // name and no id.
  std::optional<std::filesystem::path> path = event.path ? event.path : recorded;
  std::string file_name;
  std::optional<std::uint64_t> id;
  if (path) {
    file_name = lossy_utf8(path->filename().string());
    // Only successful downloads get an id, so only they can be revealed.
    if (event.success) id = downloads.add_finished(*path);
  }
  if (fw::log::enabled(fw::log::Level::Info))
    fw::log::info(kLogTarget, "download finished: " + file_name + " success=" + (event.success ? "true" : "false"));
  // Without a window the result is logged but not reported to a page.
  if (event.window) event.window->eval(download_result_script(file_name, id, event.success));
  return true;
}

bool handle_download(fw::App& app, fw::DownloadEvent& event) {
  // Without Downloads state the download goes ahead untracked; this path returns true, as every
  // other path does.
  auto downloads = app.state<Downloads>();
  if (!downloads) {
    fw::log::error(kLogTarget, "downloads are not managed; letting the download through untracked");
    return true;
  }
  return handle_download(*downloads, event);
}

std::expected<void, std::string> native_reveal_download(fw::App& app, Downloads& downloads, std::uint64_t id,
                                                        fw::Opened done) {
  // An id never handed out by add_finished fails with "unknown download", and done is not called.
  auto path = downloads.finished(id);
  if (!path) return std::unexpected("unknown download");
  app.opener().reveal(*path, std::move(done));
  return {};
}

}  // namespace shell
