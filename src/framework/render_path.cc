#include "framework/render_path.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace fw::render {
namespace {

// The user's own rendering settings: each one, when present, takes its
// decision away from the probe, whatever its value.
constexpr std::string_view kGskRenderer = "GSK_RENDERER";
constexpr std::array<std::string_view, 2> kCompositingNames = {"WEBKIT_DISABLE_COMPOSITING_MODE",
                                                               "WEBKIT_FORCE_COMPOSITING_MODE"};
constexpr std::array<std::string_view, 2> kDmabufNames = {"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                          "WEBKIT_FORCE_DMABUF_RENDERER"};

// GTK sets up OpenGL when it opens the display, whichever renderer it then
// uses; GTK 4.16 moved the switch that stops it from GDK_DEBUG to GDK_DISABLE.
constexpr std::string_view kGdkDebug = "GDK_DEBUG";
constexpr std::string_view kGdkDisable = "GDK_DISABLE";
constexpr unsigned kGdkDisableSince = 16;

constexpr std::array<std::string_view, 16> kNames = {
    kGskRenderer, kGdkDebug, kGdkDisable, kCompositingNames[0], kCompositingNames[1], kDmabufNames[0], kDmabufNames[1],
    // Mesa asked for software rendering.
    "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER",
    // NVIDIA render offload on a machine with two GPUs.
    "__NV_PRIME_RENDER_OFFLOAD", "__GLX_VENDOR_LIBRARY_NAME",
    // Which display the toolkit opens.
    "GDK_BACKEND", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY", "XDG_RUNTIME_DIR"};

// Kernel drivers whose render nodes have no OpenGL driver behind them (Mesa
// renders on them with llvmpipe): virtual, USB and server-management display
// adapters.
constexpr std::array<std::string_view, 13> kNoOpenGlDrivers = {
    "ast", "bochs",     "bochs-drm", "cirrus",    "evdi", "hyperv_drm", "mgag200",
    "qxl", "simpledrm", "udl",       "vboxvideo", "vgem", "vkms"};

bool has(const Environment& env, std::string_view name) { return env.contains(name); }

std::string value(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Mesa's reading of a boolean variable: anything but the usual "no" is yes.
bool mesa_true(const Environment& env, std::string_view name) {
  if (!has(env, name)) return false;
  std::string v = lower(value(env, name));
  return !(v.empty() || v == "0" || v == "n" || v == "no" || v == "f" || v == "false");
}

// The engine's reading of its switches: set and not "0".
bool switched_on(const Environment& env, std::string_view name) { return has(env, name) && value(env, name) != "0"; }

enum class NodeKind : std::uint8_t { Accelerated, Nvidia, NoOpenGl };

NodeKind node_kind(const RenderNode& node) {
  if (!node.accessible) return NodeKind::NoOpenGl;
  if (node.driver == "nvidia") return NodeKind::Nvidia;
  if (node.driver == "virtio_gpu") return node.virtio_3d ? NodeKind::Accelerated : NodeKind::NoOpenGl;
  if (std::ranges::find(kNoOpenGlDrivers, node.driver) != kNoOpenGlDrivers.end()) return NodeKind::NoOpenGl;
  // An unknown driver (or none readable) gets the engine's own judgement.
  return NodeKind::Accelerated;
}

struct Verdict {
  Path path;
  std::string reason;
};

Verdict decide(const Probe& probe, const Environment& env) {
  if (mesa_true(env, "LIBGL_ALWAYS_SOFTWARE"))
    return {Path::Software, "LIBGL_ALWAYS_SOFTWARE asks for software OpenGL"};
  if (std::string driver = lower(value(env, "GALLIUM_DRIVER"));
      driver == "llvmpipe" || driver == "softpipe" || driver == "swr")
    return {Path::Software, "GALLIUM_DRIVER asks for software OpenGL"};

  if (probe.display == Display::None) return {Path::Accelerated, "no display found"};
  if (probe.display == Display::X11) {
    switch (probe.x.link) {
      case XServer::Link::Unreachable:
        return {Path::Accelerated, "X display not reachable"};
      case XServer::Link::Remote:
        // No file descriptors cross a network connection, so no direct rendering.
        return {Path::Software, "remote X display"};
      case XServer::Link::Local:
        break;
    }
    if (!probe.x.dri3 && !probe.x.dri2 && !probe.x.nvidia_glx)
      return {Path::Software, "X server without direct rendering"};
  }

  std::vector<std::string> accelerated;
  bool nvidia_node = false;
  for (const auto& node : probe.render_nodes) {
    switch (node_kind(node)) {
      case NodeKind::Accelerated:
        if (std::ranges::find(accelerated, node.driver) == accelerated.end()) accelerated.push_back(node.driver);
        break;
      case NodeKind::Nvidia:
        nvidia_node = true;
        break;
      case NodeKind::NoOpenGl:
        break;
    }
  }
  const bool nvidia = nvidia_node || probe.nvidia_module;
  if (accelerated.empty() && !nvidia) return {Path::Software, "no hardware render node"};

  // With two GPUs the display usually runs on the other one, unless the user
  // offloads to NVIDIA; an X server that loaded NVIDIA's GLX renders with it.
  const bool offload =
      mesa_true(env, "__NV_PRIME_RENDER_OFFLOAD") || lower(value(env, "__GLX_VENDOR_LIBRARY_NAME")) == "nvidia";
  const bool nvidia_in_use =
      probe.display == Display::X11 ? probe.x.nvidia_glx && nvidia : nvidia && (accelerated.empty() || offload);
  if (nvidia_in_use) return {Path::Nvidia, "NVIDIA proprietary driver"};

  std::string drivers;
  for (const auto& d : accelerated) drivers += (drivers.empty() ? "" : ", ") + (d.empty() ? "unknown driver" : d);
  return {Path::Accelerated, "hardware OpenGL on " + drivers};
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

}  // namespace

std::span<const std::string_view> environment_names() { return kNames; }

Environment capture_environment() {
  Environment env;
  for (auto name : kNames) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the toolkit starts its threads
    if (const char* v = std::getenv(std::string(name).c_str()); v != nullptr) env.emplace(name, v);
  }
  return env;
}

Display display_backend(const Environment& env, bool wayland_socket) {
  std::string list = has(env, "GDK_BACKEND") && !value(env, "GDK_BACKEND").empty() ? value(env, "GDK_BACKEND") : "*";
  const bool x11 = !value(env, "DISPLAY").empty();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = std::min(list.find(',', start), list.size());
    std::string name = list.substr(start, end - start);
    if ((name == "*" || name == "wayland") && wayland_socket) return Display::Wayland;
    if ((name == "*" || name == "x11") && x11) return Display::X11;
    start = end + 1;
  }
  return Display::None;
}

bool x_display_is_remote(std::string_view display) {
  if (display.starts_with('/')) return false;  // a socket path
  std::size_t colon = display.rfind(':');
  std::string_view host = display.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    std::string_view protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
    if (protocol == "unix") return false;
    if (!protocol.empty()) return true;
  }
  return !(host.empty() || host == "unix");
}

Choice choose(const Probe& probe, const Environment& env) {
  auto [path, reason] = decide(probe, env);
  Choice choice{.path = path, .reason = reason};

  std::vector<std::string> applied;
  std::vector<std::string> kept;
  auto any_set = [&](std::span<const std::string_view> names) {
    bool set = false;
    for (auto n : names) {
      if (has(env, n)) {
        kept.emplace_back(n);
        set = true;
      }
    }
    return set;
  };
  const bool user_renderer = any_set(std::span(&kGskRenderer, 1));
  const std::string_view& gl_switch = probe.gtk_minor >= kGdkDisableSince ? kGdkDisable : kGdkDebug;
  const bool user_gl = any_set(std::span(&gl_switch, 1));
  const bool user_compositing = any_set(kCompositingNames);
  const bool user_dmabuf = any_set(kDmabufNames);
  // What the user asked the engine for, read as the engine reads it.
  const bool wants_compositing = (has(env, kCompositingNames[0]) && value(env, kCompositingNames[0]) == "0") ||
                                 switched_on(env, kCompositingNames[1]);
  const bool wants_dmabuf =
      (has(env, kDmabufNames[0]) && value(env, kDmabufNames[0]) == "0") || switched_on(env, kDmabufNames[1]);
  // Composited frames reach the window only through the DMA-BUF renderer
  // (in shared memory where there is no GPU), and GTK needs OpenGL for a
  // renderer of the user's choosing or to show the engine's GPU buffers.
  const bool keep_dmabuf = user_dmabuf || wants_compositing;
  const bool keep_gtk_gl = user_gl || user_renderer || wants_compositing || wants_dmabuf;

  if (path == Path::Software) {
    if (!user_renderer) {
      choice.environment.emplace_back(kGskRenderer, "cairo");
      applied.emplace_back("GTK cairo renderer");
    }
    if (!keep_gtk_gl) {
      choice.environment.emplace_back(gl_switch, gl_switch == kGdkDisable ? "gl" : "gl-disable");
      applied.emplace_back("GTK OpenGL off");
    }
    if (!user_compositing) {
      choice.acceleration = Acceleration::Never;
      applied.emplace_back("WebKit hardware acceleration off");
    }
  }
  if ((path == Path::Software || path == Path::Nvidia) && !keep_dmabuf) {
    choice.environment.emplace_back(kDmabufNames[0], "1");
    applied.emplace_back("DMA-BUF renderer off");
  }

  static constexpr std::array<std::string_view, 3> kPathNames = {"hardware", "NVIDIA", "software"};
  choice.log_line =
      "rendering: " + std::string(kPathNames[static_cast<std::size_t>(path)]) + " path (" + reason + "): " +
      (applied.empty() ? (path == Path::Accelerated ? "engine defaults" : "nothing changed") : join(applied, ", "));
  if (!kept.empty()) choice.log_line += "; set by the user: " + join(kept, ", ");
  return choice;
}

}  // namespace fw::render
