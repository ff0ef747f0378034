// Building a new web build from its file list: files whose content a build
// on this machine already has are taken from there (and checked as they are
// taken), the rest are fetched as objects from the update origin (and
// checked against their names before a byte is written).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "web_bundle/fetch.h"
#include "web_bundle/file_list.h"

namespace web_bundle {

// A build whose files this shell knows: a downloaded build's folder with
// its index, or the built-in build with the list its build computed.
struct Base {
  std::string name;  // for the log: "build 7", "the built-in build"
  FileList list;
  // A downloaded build's folder; empty for the built-in build.
  std::filesystem::path dir;
  // The built-in build's file for a path; unused for a folder.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::string& path)> read;
};

// Where each file of the wanted list comes from.
struct Plan {
  struct Take {
    std::size_t file;  // index into the wanted list
    std::size_t base;  // index into the bases
    std::string path;  // the path in that base holding the same content
  };
  std::vector<Take> take;
  // Indexes of the files whose content no base has, one per distinct digest.
  std::vector<std::size_t> fetch;
  // The stored bytes of those objects.
  std::uint64_t fetch_bytes = 0;
  // What fetching them costs, counting each request's own headers.
  std::uint64_t cost() const { return fetch_bytes + fetch.size() * kRequestOverhead; }
  // About what one request and its response's headers take on the wire.
  static constexpr std::uint64_t kRequestOverhead = 256;
};

// Pure: matches contents by size and digest, preferring the earlier base.
Plan plan_update(const FileList& wanted, std::span<const Base> bases);

// How the assembly went, for the log and the benchmark.
struct AssemblyReport {
  std::size_t taken = 0;            // files taken from a base
  std::size_t fetched = 0;          // objects fetched
  std::uint64_t fetched_bytes = 0;  // their stored bytes
  std::size_t base_mismatches = 0;  // base files that no longer matched and were fetched instead
  double taking_seconds = 0;        // checking and taking the files at hand
  double fetching_seconds = 0;      // fetching, checking and writing the objects
};

// Base files that were read and found as their base lists them while the
// wanted list was still on its way, each with the identity of the file
// that was read. Taking one later at that same identity needs no second
// read: it is the very file that was checked, and a write to it since is
// no different from a write after it is linked (which a link cannot keep
// out either).
class Prechecked {
 public:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  void add(std::size_t base, std::string path, Identity identity);
  const Identity* find(std::size_t base, const std::string& path) const;
  std::size_t size() const;

 private:
  std::vector<std::unordered_map<std::string, Identity>> by_base_;
};

// Checks the files of the downloaded bases against their own lists, in
// list order, until `enough` is set or every file is checked.
Prechecked precheck_bases(std::span<const Base> bases, const std::atomic<bool>& enough);

// Writes the files of `wanted` into the empty folder `work`, and nothing
// else. `object_url` gives the URL of an object by its name. Files at hand
// that no longer match are fetched instead, unless the objects then cost
// no less than `archive_size`. Files of `prechecked` are taken at the
// identity they were checked at without a second read. Any failure ends it with a text naming what
// failed (and the wait an object's answer asked for); the caller removes `work`.
std::expected<AssemblyReport, OriginFailure> assemble_build(
    const FileList& wanted, std::span<const Base> bases, Fetcher& fetcher,
    const std::function<std::string(const std::string&)>& object_url, const std::filesystem::path& work,
    std::uint64_t archive_size, const Prechecked* prechecked = nullptr);

// Decodes an object of `file` into its content: the stored size must match,
// a Brotli stream must decode to exactly `file.size` bytes (never more is
// produced), and the content's SHA-256 must be the object's name.
std::expected<std::vector<std::uint8_t>, std::string> decode_object(const ListedFile& file,
                                                                    std::span<const std::uint8_t> stored);

// The list of what an unpacked build holds, computed from its files.
std::expected<FileList, std::string> list_build_dir(const std::filesystem::path& dir, std::uint64_t build);

}  // namespace web_bundle
