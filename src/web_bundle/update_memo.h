// What the update check keeps between launches so that a fleet of shells
// costs the update origin little: the validators and body of the last
// manifest it accepted (the next check asks whether it changed, and a 304
// answers with no body), and how long the origin asked it to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace web_bundle {

inline constexpr std::string_view kUpdateMemoFile = "update-check.json";
inline constexpr std::string_view kUpdateMemoTempFile = "update-check.json.tmp";
// The longest wait an origin can impose; a clock set back never makes it longer.
inline constexpr std::chrono::days kMaxRetryWait{7};

struct UpdateMemo {
  std::string manifest_url;  // what the rest is about; another URL makes it void
  // The accepted manifest response: its validators and its body as served.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> envelope;
  // No check before `wait_until`, asked for at `wait_noted` (Unix seconds).
  std::optional<std::uint64_t> wait_until;
  std::optional<std::uint64_t> wait_noted;
  bool operator==(const UpdateMemo&) const = default;
};

std::expected<UpdateMemo, std::string> parse_update_memo(std::string_view text);
std::string format_update_memo(const UpdateMemo& memo);

// "update-check.json" of the bundles directory; empty when missing or
// unreadable as a memo; an error ("<path> is not a regular file", ...) when
// it is no small regular file, which a check then leaves as it is.
std::expected<UpdateMemo, std::string> read_update_memo_file(const std::filesystem::path& bundles_dir);
// The same, empty on any failure.
UpdateMemo read_update_memo(const std::filesystem::path& bundles_dir);
std::expected<void, std::string> write_update_memo(const std::filesystem::path& bundles_dir, const UpdateMemo& memo);

// Until when checks wait, when `now` lies before the time the origin named.
// A record from the future (the clock was set back since) and a wait longer
// than kMaxRetryWait impose nothing.
std::optional<std::chrono::sys_seconds> waiting_until(const UpdateMemo& memo, std::chrono::sys_seconds now);

// The memo after the origin asked, at `now`, to wait `wait` (capped).
UpdateMemo asked_to_wait(UpdateMemo memo, std::chrono::sys_seconds now, std::chrono::seconds wait);

}  // namespace web_bundle
