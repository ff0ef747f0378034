/*
 * Reads and writes the JSON file list and reads a staged build's index. parse_file_list walks the
 * `files` array once, checking each entry's fields, path form, digest, encoding and sizes. It
 * keeps sets of the paths, the folders they imply and each digest's size, so conflicts between
 * entries are found as soon as they appear, and running totals are checked against the limits.
 * format_file_list writes one entry per line in a layout the reader takes back. read_build_index
 * reads an index with the default limits and keeps it only if it names the expected build.
 */
#include "web_bundle/file_list.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "framework/json.h"
#include "framework/log.h"
#include "web_bundle/record_reader.h"
#include "web_bundle/records.h"
#include "web_bundle/web_bundle.h"

namespace web_bundle {
namespace {

using record::Fields;
using record::invalid;

// Caps on one name between slashes and on the whole path.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 4096;

// Exactly 64 characters, using only 0-9 and a-f, so uppercase digests are refused.
bool lower_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Why `path` cannot name a file of a build, or nothing.
std::optional<std::string> path_error(std::string_view path) {
  // Checks run in this order and the first one that fails gives the text.
  if (path.empty()) return "an empty path";
  if (path.size() > kMaxPath) return "a path longer than " + std::to_string(kMaxPath) + " bytes";
  if (path.find('\0') != std::string_view::npos) return "a path with a NUL character";
  auto names = safe_components(path);
  // This covers every case where safe_components gives no names, such as "../etc/passwd",
  // "/etc/passwd" and "C:/x" in the tests.
  if (!names) return "a path that leaves the build";
  std::string plain;
  for (const auto& name : *names) {
    if (name.size() > kMaxName) return "a name longer than " + std::to_string(kMaxName) + " bytes";
    // Rebuilds the path from its names joined by "/". As the tests show, "a//b", "./a" and "a/"
    // rebuild differently from how they were written, and are refused below.
    plain += (plain.empty() ? "" : "/") + name;
  }
  // What is checked is what is written: only the one spelling of each path.
  if (plain != path) return "a path not in its plain form";
  // Staging writes the index under this name and removes what stands there.
  if (names->front() == kBuildIndexFile) return "the name of the build's index";
  return std::nullopt;
}

std::string in_quotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

}  // namespace

std::expected<FileList, std::string> parse_file_list(std::string_view text, const FileListLimits& limits) {
  auto parsed = ORNIX_TRY(record::parse_object(text, "FileList"));
  const Fields f(parsed.json, parsed.duplicates);
  auto format = ORNIX_TRY(f.required<std::uint64_t>("format", [&](auto k, auto& x) { return f.u64(k, x); }));
  if (format != kFileListFormat) return std::unexpected("unsupported file list format " + std::to_string(format));
  auto build = ORNIX_TRY(f.required<std::uint64_t>("build", [&](auto k, auto& x) { return f.u64(k, x); }));
  auto files = ORNIX_TRY(f.find("files"));
  if (files == nullptr) return std::unexpected("missing field `files`");
  if (!files->is_array()) return std::unexpected(invalid("files", *files, "a sequence"));
  // A first cap on the array alone, checked before reserving room; the folders are counted in the
  // loop.
  if (files->size() > limits.entries)
    return std::unexpected("more than " + std::to_string(limits.entries) + " entries");

  FileList list{build, {}};
  list.files.reserve(files->size());
  std::unordered_set<std::string> paths;
  // One content has one size; objects are fetched once per digest.
  std::unordered_map<std::string, std::uint64_t> sizes;
  std::set<std::string> folders;
  std::uint64_t total = 0;
  for (const auto& item : *files) {
    if (!item.is_object()) return std::unexpected(invalid("files", item, "struct ListedFile"));
    const Fields e(item, parsed.duplicates, {"files", "[]"});
    auto u64 = [&](auto k, auto& x) { return e.u64(k, x); };
    auto str = [&](auto k, auto& x) { return e.string(k, x); };
    auto path = ORNIX_TRY(e.required<std::string>("path", str));
    auto size = ORNIX_TRY(e.required<std::uint64_t>("size", u64));
    auto sha256 = ORNIX_TRY(e.required<std::string>("sha256", str));
    auto encoding_text = ORNIX_TRY(e.required<std::string>("encoding", str));
    auto stored = ORNIX_TRY(e.required<std::uint64_t>("storedSize", u64));
    if (auto bad = path_error(path)) return std::unexpected(*bad + ": " + in_quotes(path));
    if (!lower_hex_digest(sha256))
      return std::unexpected("the sha256 of " + in_quotes(path) + " is not 64 lowercase hexadecimal digits");
    Encoding encoding = Encoding::Identity;
    if (encoding_text == "br")
      encoding = Encoding::Brotli;
    else if (encoding_text != "identity")
      return std::unexpected("unknown encoding of " + in_quotes(path) + " (\"br\" or \"identity\")");
    if (encoding == Encoding::Identity && stored != size)
      return std::unexpected("the stored size of " + in_quotes(path) + " differs from its size");
    // The first entry with a digest records its size, and any later entry with that digest must
    // repeat it.
    if (auto [at, fresh] = sizes.try_emplace(sha256, size); !fresh && at->second != size)
      return std::unexpected("the sha256 of " + in_quotes(path) + " is listed before with another size");
    if (stored > kMaxArchiveBytes) return std::unexpected("the object of " + in_quotes(path) + " is too large");
    // Compares `size` with the room left instead of adding it to `total`, so the sum cannot
    // overflow, and the min keeps the subtraction from wrapping. With a limit of 8 and 6 bytes
    // counted, a file of 3 bytes is refused because 3 > 2.
    if (size > limits.bytes - std::min(total, limits.bytes))
      return std::unexpected("files of more than " + std::to_string(limits.bytes) + " bytes");
    total += size;
    // Catches a file against a folder in both orders: this path was already implied as a folder by
    // an earlier entry, or one of its leading parts was already listed as a file.
    if (!paths.insert(path).second) return std::unexpected("a path listed twice: " + in_quotes(path));
    if (folders.contains(path)) return std::unexpected("a path listed as a file and as a folder: " + in_quotes(path));
    // Each prefix ending before a slash is a folder: "a/b/c" gives "a" and "a/b".
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash);
      if (paths.contains(folder))
        return std::unexpected("a path listed as a file and as a folder: " + in_quotes(folder));
      folders.insert(std::move(folder));
    }
    // Entries are the files plus the distinct folders, so the test's three files under "a" and
    // "a/b" count as five.
    if (paths.size() + folders.size() > limits.entries)
      return std::unexpected("more than " + std::to_string(limits.entries) + " entries");
    list.files.push_back({std::move(path), size, std::move(sha256), encoding, stored});
  }
  return list;
}

// The head is written by hand, and each entry goes through OrderedJson so its members keep this
// order. The replace handler makes dump substitute invalid UTF-8 in a path instead of throwing.
std::string format_file_list(const FileList& list) {
  std::string out =
      "{\"format\":" + std::to_string(kFileListFormat) + ",\"build\":" + std::to_string(list.build) + ",\"files\":[";
  for (std::size_t i = 0; i < list.files.size(); ++i) {
    const ListedFile& file = list.files[i];
    fw::OrderedJson j;
    j["path"] = file.path;
    j["size"] = file.size;
    j["sha256"] = file.sha256;
    j["encoding"] = file.encoding == Encoding::Brotli ? "br" : "identity";
    j["storedSize"] = file.stored_size;
    out += (i == 0 ? "\n" : ",\n") + j.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  }
  out += "\n]}\n";
  return out;
}

std::string object_name(const ListedFile& file) {
  return file.encoding == Encoding::Brotli ? file.sha256 + ".br" : file.sha256;
}

// A read error is logged and otherwise ignored. No text, text the reader refuses, or a list of
// another build all give nullopt.
std::optional<FileList> read_build_index(const std::filesystem::path& build_dir, std::uint64_t build) {
  auto text = read_record(build_dir / kBuildIndexFile, kMaxFileListBytes);
  // Without its index a build is only no base for a differential update.
  if (!text) fw::log::warn(kLogTarget, "ignoring the build index: " + text.error() + "; it is left as it is");
  if (!text || !*text) return std::nullopt;
  auto list = parse_file_list(**text);
  if (!list || list->build != build) return std::nullopt;
  return std::move(*list);
}

}  // namespace web_bundle
