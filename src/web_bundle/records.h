// The records that the web bundle store exchanges and persists, in their JSON
// forms: a build's description, the launch count of a build being tried, the
// persisted state, and the publisher's (signed) manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web_bundle {

// "native-build.json" at the root of every build.
struct BuildInfo {
  std::uint64_t build = 0;
  std::string version;
  bool operator==(const BuildInfo&) const = default;
};

// "native-build.json" as the shell checks a downloaded build before serving
// it: the description and, when the file names one, the lowest bridge version
// the build needs.
struct BuildFile {
  BuildInfo info;
  std::optional<std::uint32_t> min_bridge;
  bool operator==(const BuildFile&) const = default;
};

struct Boot {
  std::uint64_t build = 0;
  std::uint32_t attempts = 0;
  bool operator==(const Boot&) const = default;
};

struct State {
  std::optional<std::uint64_t> active;
  std::optional<std::uint64_t> staged;
  std::optional<std::uint64_t> confirmed;
  std::optional<Boot> booting;
  std::vector<std::uint64_t> rejected;
  bool operator==(const State&) const = default;
};

// A manifest's `expires`: the text as the publisher wrote it, and the time.
struct Expiry {
  std::string text;
  std::chrono::sys_seconds at;
  bool operator==(const Expiry&) const = default;
};

// Where the build's file list lies and where its objects live: what lets a
// shell fetch only the files it lacks.
struct FilesRef {
  std::string url;         // the file list: a reference resolved like the archive's `url`
  std::string sha256;      // of the file list as served: 64 hexadecimal digits, any case
  std::uint64_t size = 0;  // its exact length in bytes
  std::string objects;     // the objects folder: a reference ending in "/", without query or fragment
  bool operator==(const FilesRef&) const = default;
};

// The share of installations a build is offered to, when `rollout` is absent.
inline constexpr std::uint32_t kFullRollout = 100;

struct Manifest {
  std::uint64_t build = 0;
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t min_bridge = 0;
  // Optional members, which shells before them ignore: when the manifest
  // stops being good (RFC 3339), and the whole percentage (1 to 100) of
  // installations the build is offered to.
  std::optional<Expiry> expires;
  std::uint32_t rollout = kFullRollout;
  // The file list, for fetching only what changed; the archive stays the
  // complete build for shells without a base (and for those before this).
  std::optional<FilesRef> files;
  bool operator==(const Manifest&) const = default;
};

struct SignedManifest {
  std::string manifest;   // the exact signed text
  std::string signature;  // base64, surrounding white space allowed
  // The signing key's id (16 hexadecimal digits: the first 8 bytes of the
  // SHA-256 of the raw public key); picks the key among several. Not signed.
  std::optional<std::string> key_id;
};

// Each parser takes a whole JSON text (white space only after the object) and
// either yields the complete record or an error text; never a partial record.
// Keys a record does not list are ignored, also when they repeat; a listed key
// that occurs twice in its object makes the record unreadable.
std::expected<BuildInfo, std::string> parse_build_info(std::string_view text);
// `BuildInfo` plus an optional `minBridge`, which must then be an unsigned 32-bit integer.
std::expected<BuildFile, std::string> parse_build_file(std::string_view text);
std::expected<State, std::string> parse_state(std::string_view text);
std::expected<Manifest, std::string> parse_manifest(std::string_view text);
std::expected<SignedManifest, std::string> parse_signed_manifest(std::string_view text);

// The state file's exact bytes: pretty-printed, two-space indent, no final newline.
std::string format_state(const State& state);
// Compact JSON of a manifest as the publisher signs it: `build`, `version`,
// `url`, `sha256`, `size`, `minBridge`, then `expires`, `rollout` (only below
// 100) and `files` where the manifest has them. parse_manifest reads it back
// as the same record.
std::string format_manifest(const Manifest& manifest);
// Compact JSON of a build description, members `build` then `version`.
std::string format_build_info(const BuildInfo& info);

inline constexpr std::string_view kBuildInfoFile = "native-build.json";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTempFile = "state.json.tmp";
// The web client's build writes four short members (about 80 bytes); the
// rest is room for a long version text and members added later.
inline constexpr std::size_t kMaxBuildInfoBytes = 16 * 1024;
// A state is about 150 bytes plus its `rejected` list (at most 26 bytes per
// build as written): over 2,500 rejected builds fit, and no installation
// rejects more than a handful.
inline constexpr std::size_t kMaxStateBytes = 64 * 1024;

// "native-build.json" of a build directory; none on any failure. A file that
// is no small regular file is logged and left.
std::optional<BuildInfo> read_build_info(const std::filesystem::path& build_dir);
std::optional<BuildFile> read_build_file(const std::filesystem::path& build_dir);
// "state.json" of the bundles directory: the empty state when the file is
// missing or unreadable as a state; an error ("<path> is not a regular file",
// ...) when it is no small regular file or reading it fails (it may hold a
// good state that a save must not replace).
std::expected<State, std::string> read_state_file(const std::filesystem::path& bundles_dir);
// The same, with the empty state on any failure.
State read_state(const std::filesystem::path& bundles_dir);
// Writes "state.json" atomically: "state.json.tmp" is written and flushed to
// disk, renamed over "state.json", and the directory is flushed, so a crash or
// power cut leaves either the old or the new complete file.
std::expected<void, std::string> write_state(const std::filesystem::path& bundles_dir, const State& state);

// A record file of the store through fw::read_small_record: its text, none
// when it does not exist, or "<path> <what is wrong>" when it is refused.
std::expected<std::optional<std::string>, std::string> read_record(const std::filesystem::path& path, std::size_t cap);

// Reads a whole file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace web_bundle
