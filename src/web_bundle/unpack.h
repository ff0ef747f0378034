// Unpacking a gzip-compressed tar archive from memory into a directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web_bundle {

// Bounds on what one archive may unpack to: the bytes of all its files, and
// its entries (every kind counted, and each directory that only the paths of
// entries imply). Real web builds stay far below both.
inline constexpr std::uint64_t kMaxUnpackedBytes = 1ULL << 30;
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;

struct UnpackLimits {
  std::uint64_t bytes = kMaxUnpackedBytes;
  std::uint64_t entries = kMaxArchiveEntries;
};

// Only regular files and directories are written; links, devices, FIFOs,
// contiguous and sparse files are skipped. Past a bound the unpack ends with
// "archive unpacks to more than <bytes> bytes" or "archive has more than
// <count> entries". A path with a root, a ".." or a drive prefix ends the unpack with
// "unsafe path in archive: <path>"; one whose first name is that of a build's
// index (kBuildIndexFile), with "reserved name in archive: <path>". Nothing
// is ever written outside `destination`: every directory on the way is opened
// without following symbolic links. Entries already written stay after an error.
std::expected<void, std::string> unpack(std::span<const std::uint8_t> archive, const std::filesystem::path& destination,
                                        const UnpackLimits& limits = {});

// The names an archive path keeps ("." dropped), an empty list for "./", or
// none when the path has a root, "..", or a drive prefix.
std::optional<std::vector<std::string>> safe_components(std::string_view path);

}  // namespace web_bundle
