// File-system work of the bundle store that plain library calls get wrong:
// removing a tree of any depth with a bounded number of descriptors, and the
// flushes that make an unpacked build durable before the state names it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace web_bundle {

// Deletes `path` and everything below it without following symbolic links (a
// link is removed as a link). Holds at most a few dozen descriptors however
// deep the tree is. Stops at the first failure with the system's text; a
// missing `path` is success.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// Writes every file and directory of the file system that holds `dir` to the
// disk and waits for it: one call flushes a whole unpacked build.
std::expected<void, std::string> flush_file_system(const std::filesystem::path& dir);

// Makes the entries of `dir` (creations, renames) durable.
std::expected<void, std::string> flush_directory(const std::filesystem::path& dir);

// Replaces the file `name` in the existing directory `dir` with `bytes` so
// that a crash or power cut leaves either the old or the new complete file:
// `temp_name` is written and flushed to disk, renamed over `name`, and the
// directory is flushed. A failure before the rename leaves `name` as it was
// and removes `temp_name` (unless it could not be created: a link, folder or
// FIFO already there is neither followed, waited on nor removed).
std::expected<void, std::string> replace_file_durably(const std::filesystem::path& dir, std::string_view name,
                                                      std::string_view temp_name, std::string_view bytes);

enum class EntryKind : unsigned char { Directory, Other };

// Calls `visit` with the name and kind of each entry of `dir` (kind as the
// entry's path resolves, links followed). An entry whose kind cannot be read
// is skipped. False when `dir` cannot be listed.
bool for_each_entry(const std::filesystem::path& dir,
                    const std::function<void(const std::string& name, EntryKind kind)>& visit);

}  // namespace web_bundle
