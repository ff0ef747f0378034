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

// Only regular files and directories are written; links, devices and FIFOs are
// skipped. A path with a root, a ".." or a drive prefix ends the unpack with
// "unsafe path in archive: <path>". Nothing is ever written outside
// `destination`: every directory on the way is opened without following
// symbolic links. Entries already written stay after an error.
std::expected<void, std::string> unpack(std::span<const std::uint8_t> archive,
                                        const std::filesystem::path& destination);

// The names an archive path keeps ("." dropped), an empty list for "./", or
// none when the path has a root, "..", or a drive prefix.
std::optional<std::vector<std::string>> safe_components(std::string_view path);

}  // namespace web_bundle
