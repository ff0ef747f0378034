// The machine's side of the rendering choice (render_path.h), found cheaply:
// directory listings and symbolic links under /dev, /sys and /proc and, on
// X11, one round trip to the X server. It opens no GPU device (that alone can
// wake a sleeping discrete GPU) and initialises no OpenGL.
#pragma once

#include <filesystem>
#include <memory>

#include "framework/render_path.h"

namespace fw::render {

struct MachineProbe {
  Probe probe;
  // The probe's connection to the X server, open while this is held: an X
  // server whose last client leaves resets itself, and the toolkit's own
  // connection would wait for that (a second on Xvfb). Drop it once the
  // toolkit has connected.
  std::shared_ptr<void> x_connection;
};

// `root` stands for "/" in tests that lay out a machine in a folder.
MachineProbe probe_machine(const Environment& env, const std::filesystem::path& root = "/");

}  // namespace fw::render
