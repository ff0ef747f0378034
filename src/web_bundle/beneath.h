// Reaching a build's files from the build's folder only.
#pragma once

#include <expected>
#include <string_view>

#include "framework/unique_fd.h"

namespace web_bundle {

// Opens the file at `path` below the folder open as `dir` for reading,
// without waiting (a FIFO is opened, never waited on) and without a symbolic
// link anywhere on the way: a build whose sub-folder links elsewhere would
// otherwise lend files from outside its folder. `path` is relative and plain:
// names separated by single slashes, none of them empty, "." or ".." (EINVAL
// otherwise). Says nothing about what the file is: the caller checks that.
// The error is the errno: ENOENT or ENOTDIR for a file that is not there,
// ELOOP for a link on the way.
std::expected<fw::UniqueFd, int> open_beneath(int dir, std::string_view path);

// The same, one name at a time: the way taken where the kernel cannot do
// it in one call (before Linux 5.6, or in a sandbox that filters the call).
std::expected<fw::UniqueFd, int> open_beneath_by_names(int dir, std::string_view path);

}  // namespace web_bundle
