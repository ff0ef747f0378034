// A page file the engine reads by itself: a GIO stream over a file already
// opened and checked, read a piece at a time on GIO's workers (a regular
// file cannot say whether a read would wait, so nothing of it is read on the
// main loop).
#pragma once

#include <cstdint>
#include <functional>

#include "framework/unique_fd.h"

using GInputStream = struct _GInputStream;

namespace fw {

// Exactly the first `size` bytes of the file open as `fd`, read with pread
// (the descriptor's own offset is left alone): a file that grows after it
// was checked is served as it was, and one that ends before `size` bytes
// fails the read with G_IO_ERROR_PARTIAL_INPUT, so nothing cut short passes
// as whole. Takes the descriptor, closed with the stream (when it is closed
// or its last reference goes, on whatever thread that happens), which then
// calls `closed`. Full reference to the caller.
GInputStream* file_input_stream(UniqueFd fd, std::uint64_t size, std::function<void()> closed = {});

}  // namespace fw
