// A build's file list: every file with its path, size and SHA-256, and how
// its content is stored in the objects folder, where each distinct content
// is one immutable object named by the SHA-256 of its uncompressed bytes.
// The publisher writes it beside the archive; a shell fetches it to take
// unchanged files from a build it has and fetch only the objects it lacks,
// and keeps it beside every build it stages as the index of that build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_bundle/unpack.h"

namespace web_bundle {

inline constexpr std::uint32_t kFileListFormat = 1;
// 100,000 entries at their longest fit well below this.
inline constexpr std::uint64_t kMaxFileListBytes = 32ULL * 1024 * 1024;
// The index of a staged build, inside its folder: a name no file list may use.
inline constexpr std::string_view kBuildIndexFile = ".ornix-files.json";

// How an object holds its file: Brotli-compressed ("<sha256>.br"), or the
// bytes themselves ("<sha256>") for a file that does not shrink.
enum class Encoding : unsigned char { Identity, Brotli };

struct ListedFile {
  std::string path;  // "assets/app.js": names joined by "/", as unpacking keeps them
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  Encoding encoding = Encoding::Identity;
  std::uint64_t stored_size = 0;  // of the object; equal to `size` for Identity
  bool operator==(const ListedFile&) const = default;
};

struct FileList {
  std::uint64_t build = 0;
  std::vector<ListedFile> files;
  bool operator==(const FileList&) const = default;
};

struct FileListLimits {
  std::uint64_t bytes = kMaxUnpackedBytes;     // all files together
  std::uint64_t entries = kMaxArchiveEntries;  // files and the folders their paths imply
};

// Reads a file list: `format` 1, `build`, and `files`, an array of objects
// with `path`, `size`, `sha256`, `encoding` ("br" or "identity") and
// `storedSize`. Refused, with a text naming the entry: a path unpacking would
// refuse or that is not in its plain form ("a/./b", "a//b", "/a", "a/"), a
// path listed twice or both as a file and as a folder, the index's own name,
// names over 255 bytes, a digest that is not 64 lowercase hexadecimal digits,
// an identity object whose stored size differs from the size, an object
// larger than an archive may be, and totals above `limits`.
std::expected<FileList, std::string> parse_file_list(std::string_view text, const FileListLimits& limits = {});
// One file per line, in the order given; parse_file_list reads it back as the same list.
std::string format_file_list(const FileList& list);

// "<sha256>.br" or "<sha256>".
std::string object_name(const ListedFile& file);

// The index of the build in `build_dir`, when it has a readable one for build `build`.
std::optional<FileList> read_build_index(const std::filesystem::path& build_dir, std::uint64_t build);

}  // namespace web_bundle
