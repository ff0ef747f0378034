// Staged rollout: each installation draws its bucket (0 to 99) once and keeps
// it beside the bundles directory, so a build offered to R % of installations
// reaches those whose bucket is below R, and raising R only adds installations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace web_bundle {

inline constexpr std::uint32_t kRolloutBuckets = 100;
// In the per-user data directory, outside the bundles directory: removing the
// downloaded builds does not move an installation to another bucket.
inline constexpr std::string_view kRolloutFile = "rollout.json";
inline constexpr std::string_view kRolloutTempFile = "rollout.json.tmp";
// `{"bucket": B}` is about 20 bytes; the cap leaves room for white space.
inline constexpr std::size_t kMaxRolloutBytes = 4096;

// The bucket kept in `data_dir`. A missing file, or one that holds no
// bucket, draws a new one from the system's random source and keeps it
// (written atomically and durably). When it cannot be kept, the
// installation counts as the last bucket for this run, so it follows only
// full rollouts rather than a new draw every launch; the failure is logged.
// So it does when something other than a small regular file is there, which
// is logged and left as it is.
std::uint32_t rollout_bucket(const std::filesystem::path& data_dir);

// A bucket from the system's random source, each equally likely.
std::uint32_t draw_rollout_bucket();

// The bucket "rollout.json" holds: `{"bucket": B}`, B below 100; none when
// it is anything else.
std::optional<std::uint32_t> parse_rollout_bucket(std::string_view text);

// Whether a build offered to `percent` % of installations reaches `bucket`.
constexpr bool rollout_reaches(std::uint32_t percent, std::uint32_t bucket) { return bucket < percent; }

}  // namespace web_bundle
