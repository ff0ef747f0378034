// How the windows draw. On a machine whose only OpenGL is a software one,
// both the toolkit and the engine are faster and lighter without it; on the
// NVIDIA proprietary driver the engine's DMA-BUF renderer leaves windows
// blank. The choice is made once, before the toolkit starts, from what a
// cheap probe of the machine found (render_probe.h) and from what the user
// set: a setting the user made always wins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw::render {

// The variables of the user's environment that take part, by name; a name
// that is absent is unset (set but empty is set: the engine reads it so).
using Environment = std::map<std::string, std::string, std::less<>>;

// The names `capture_environment` reads.
std::span<const std::string_view> environment_names();
Environment capture_environment();

// The display backend the toolkit will open, following its own order:
// GDK_BACKEND's list ("*" or unset: Wayland, then X11), each taken when its
// server can be reached (`wayland_socket`: the Wayland socket exists).
enum class Display : std::uint8_t { None, Wayland, X11 };
Display display_backend(const Environment& env, bool wayland_socket);

// True when the X display named by `display` ("[protocol/][host]:n[.s]") is
// reached over the network, where no file descriptor (and so no direct
// rendering) crosses.
bool x_display_is_remote(std::string_view display);

// A DRM render node: what Mesa or the NVIDIA driver would render with.
struct RenderNode {
  std::string name;         // "renderD128"
  std::string driver;       // kernel driver ("i915", "amdgpu", "nvidia"); empty when unknown
  bool accessible = false;  // this user may open it
  bool virtio_3d = false;   // virtio_gpu only: the host offers 3D (virgl or native contexts)
};

struct XServer {
  enum class Link : std::uint8_t { Unreachable, Local, Remote };
  Link link = Link::Unreachable;
  bool dri3 = false;        // direct rendering extensions: without them Mesa
  bool dri2 = false;        // falls back to software even on a GPU
  bool nvidia_glx = false;  // the X server renders through the NVIDIA driver
};

// What the probe found. It never initialises OpenGL: that is the very cost
// (and, on broken drivers, the very fault) the choice avoids.
struct Probe {
  Display display = Display::None;
  XServer x;  // when display is X11
  std::vector<RenderNode> render_nodes;
  bool nvidia_module = false;  // the NVIDIA kernel module is loaded
  unsigned gtk_minor = 0;      // GTK 4's minor version, which names its switches
};

enum class Path : std::uint8_t { Accelerated, Nvidia, Software };
enum class Acceleration : std::uint8_t { EngineDefault, Never };

struct Choice {
  Path path = Path::Accelerated;
  std::string reason;
  // Set in the process environment before the toolkit starts (never over a
  // variable the user set).
  std::vector<std::pair<std::string, std::string>> environment;
  // The web views' hardware acceleration policy.
  Acceleration acceleration = Acceleration::EngineDefault;
  // The one log line that says which path was taken and why.
  std::string log_line;
};

Choice choose(const Probe& probe, const Environment& env);

}  // namespace fw::render
