// The machine's side of the rendering choice (render_path.h), found cheaply:
// directory listings and symbolic links under /dev, /sys and /proc and, on
// X11, one round trip to the X server. It opens no GPU device (that alone can
// wake a sleeping discrete GPU) and initialises no OpenGL.
#pragma once

#include <filesystem>

#include "framework/render_path.h"

namespace fw::render {

// `root` stands for "/" in tests that lay out a machine in a folder.
Probe probe_machine(const Environment& env, const std::filesystem::path& root = "/");

}  // namespace fw::render
