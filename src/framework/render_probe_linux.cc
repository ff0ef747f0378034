/*
 * Fills a Probe from the running machine. The display backend comes from the environment and a
 * stat of the Wayland socket, and an X11 display is asked once over xcb for its rendering
 * extensions. Render nodes and their kernel drivers come from directory listings and sysfs links
 * under `root`, and the NVIDIA module from one /proc file. A failure to read leaves the matching
 * field at its default rather than stopping the probe.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "framework/render_probe.h"

namespace fw::render {
namespace {

namespace fs = std::filesystem;

std::string env_value(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Where the toolkit's Wayland connection would go (libwayland's rule).
bool wayland_socket_exists(const Environment& env) {
  // WAYLAND_SOCKET hands over a connection that is already open, so there is no path to check.
  if (env.contains("WAYLAND_SOCKET")) return true;
  std::string name = env_value(env, "WAYLAND_DISPLAY");
  // An unset or empty WAYLAND_DISPLAY falls back to wayland-0; a relative name needs
  // XDG_RUNTIME_DIR, without which no socket is found.
  if (name.empty()) name = "wayland-0";
  fs::path path(name);
  if (path.is_relative()) {
    std::string runtime = env_value(env, "XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = fs::path(runtime) / path;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A render node's kernel driver from sysfs, without opening the device.
std::string driver_of(const fs::path& sys_node) {
  std::error_code ec;
  fs::path target = fs::read_symlink(sys_node / "device" / "driver", ec);
  // An unreadable link gives an empty driver, which node_kind treats as an unknown but accelerated
  // driver.
  return ec ? std::string() : target.filename().string();
}

// virtio-gpu's feature bits as sysfs prints them, one character per bit:
// bit 0 is virgl 3D, bit 4 context types (native GPU contexts).
bool virtio_has_3d(const fs::path& sys_node) {
  std::ifstream in(sys_node / "device" / "features");
  std::string bits;
  if (!(in >> bits)) return false;
  // "1000000000" has bit 0 and "0000100000" has bit 4; a missing file or an empty read gives
  // false.
  return (bits.size() > 0 && bits[0] == '1') || (bits.size() > 4 && bits[4] == '1');
}

std::vector<RenderNode> render_nodes(const fs::path& root) {
  std::vector<RenderNode> nodes;
  std::error_code ec;
  // Iteration stops at the first error, so a missing dev/dri gives an empty list, which the choice
  // reads as no hardware render node.
  for (fs::directory_iterator it(root / "dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    fs::path sys = root / "sys/class/drm" / name;
    RenderNode node{
        .name = name, .driver = driver_of(sys), .accessible = ::access(it->path().c_str(), R_OK | W_OK) == 0};
    if (node.driver == "virtio_gpu") node.virtio_3d = virtio_has_3d(sys);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

XServer query_x_server(const std::string& display, std::shared_ptr<void>& held) {
  XServer x;
  if (x_display_is_remote(display)) {
    x.link = XServer::Link::Remote;
    return x;
  }
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // The handle is wrapped before the error check because xcb returns a connection object even on
  // failure, and that object still needs disconnecting; reset frees it and leaves the link
  // Unreachable.
  held = std::shared_ptr<void>(c, [](void* p) { xcb_disconnect(static_cast<xcb_connection_t*>(p)); });
  if (xcb_connection_has_error(c) != 0) {
    held.reset();
    return x;
  }
  x.link = XServer::Link::Local;
  // One round trip: the three questions go out together.
  auto ask = [c](const char* name) {
    return xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name);
  };
  // All three requests go out before the first reply is awaited; a missing reply counts as an
  // absent extension.
  xcb_query_extension_cookie_t cookies[] = {ask("DRI3"), ask("DRI2"), ask("NV-GLX")};
  bool* answers[] = {&x.dri3, &x.dri2, &x.nvidia_glx};
  for (std::size_t i = 0; i < std::size(cookies); ++i) {
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(c, cookies[i], nullptr);
    *answers[i] = reply != nullptr && reply->present != 0;
    std::free(reply);  // NOLINT(cppcoreguidelines-no-malloc): xcb allocates replies with malloc
  }
  return x;
}

}  // namespace

MachineProbe probe_machine(const Environment& env, const fs::path& root) {
  MachineProbe found;
  Probe& probe = found.probe;
  probe.display = display_backend(env, wayland_socket_exists(env));
  if (probe.display == Display::X11) probe.x = query_x_server(env_value(env, "DISPLAY"), found.x_connection);
  probe.render_nodes = render_nodes(root);
  std::error_code ec;
  // An error from exists counts as no module.
  probe.nvidia_module = fs::exists(root / "proc/driver/nvidia/version", ec);
  return found;
}

}  // namespace fw::render
