/*
 * Checks the rendering choice against hand-built probes and environments. Small builders make X11,
 * Wayland and render-node values, and `settings_text` flattens a Choice's environment and
 * acceleration policy into one string. `expect_choices` runs `choose` on each case and compares
 * that string and, when one is given, the log line. Two tables cover the machine's side and the
 * user's settings; two more check `display_backend` and `x_display_is_remote` directly. Expected
 * strings follow the order in which `choose` appends variables: renderer, OpenGL switch, then
 * DMA-BUF.
 */
#include "framework/render_path.h"

#include <span>

#include <gtest/gtest.h>

namespace fw::render {
namespace {

// Every node gets the same name, which `choose` never reads; accessible defaults to true, so only
// the cases that deny access pass false.
RenderNode node(std::string driver, bool accessible = true, bool virtio_3d = false) {
  return {.name = "renderD128", .driver = std::move(driver), .accessible = accessible, .virtio_3d = virtio_3d};
}

// A local X server with gtk_minor left at 0, so the OpenGL switch expected on the software path is
// GDK_DEBUG=gl-disable.
Probe x11(bool dri3, bool dri2, bool nvidia_glx, std::vector<RenderNode> nodes, bool nvidia_module = false) {
  return {.display = Display::X11,
          .x = {.link = XServer::Link::Local, .dri3 = dri3, .dri2 = dri2, .nvidia_glx = nvidia_glx},
          .render_nodes = std::move(nodes),
          .nvidia_module = nvidia_module};
}

// The X fields stay at their defaults (Unreachable), which `choose` reads only when the display is
// X11.
Probe wayland(std::vector<RenderNode> nodes, bool nvidia_module = false) {
  return {.display = Display::Wayland, .render_nodes = std::move(nodes), .nvidia_module = nvidia_module};
}

// 16 is the first minor version at which `choose` sets GDK_DISABLE=gl instead of
// GDK_DEBUG=gl-disable.
Probe newer_gtk(Probe probe) {
  probe.gtk_minor = 16;
  return probe;
}

// Each variable is written as name=value with a trailing space, and the policy comes last with
// none. A trailing space in an expected string therefore means the policy was left to the engine:
// kNvidia ends in a space, kSoftware in policy=never.
std::string settings_text(const Choice& c) {
  std::string out;
  for (const auto& [name, value] : c.environment) out += name + "=" + value + " ";
  if (c.acceleration == Acceleration::Never) out += "policy=never";
  return out;
}

// Everything the software path sets when the user set nothing and GTK is older than 4.16, in the
// order `choose` adds it.
constexpr const char* kSoftware =
    "GSK_RENDERER=cairo GDK_DEBUG=gl-disable WEBKIT_DISABLE_DMABUF_RENDERER=1 policy=never";
// The NVIDIA path only turns the DMA-BUF renderer off; the trailing space shows that the
// acceleration policy is untouched.
constexpr const char* kNvidia = "WEBKIT_DISABLE_DMABUF_RENDERER=1 ";
// The software path where the user decided the acceleration policy.
constexpr const char* kSoftwareUserPolicy = "GSK_RENDERER=cairo GDK_DEBUG=gl-disable WEBKIT_DISABLE_DMABUF_RENDERER=1 ";

// A nullptr log_line leaves the log unchecked, so a case can test the settings alone.
struct ChoiceCase {
  const char* name;
  Probe probe;
  Environment env;
  const char* settings;  // what is set, as settings_text writes it
  const char* log_line;  // checked when given
};

void expect_choices(std::span<const ChoiceCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Choice choice = choose(c.probe, c.env);
    EXPECT_EQ(settings_text(choice), c.settings);
    if (c.log_line != nullptr) {
      EXPECT_EQ(choice.log_line, c.log_line);
    }
  }
}

TEST(RenderPath, ChoosesFromWhatTheMachineOffers) {
  // A remote X link is software before any render node is looked at. An NV-GLX server with no
  // NVIDIA node and no module counts as having no hardware node, so it is software. On X11 an
  // NVIDIA node beside Intel stays hardware unless the server has NV-GLX. On Wayland it wins only
  // when there is no other accelerated node or an offload variable is set. An empty probe, or an
  // X11 probe left Unreachable, keeps the engine defaults.
  const ChoiceCase cases[] = {
      {"Xvfb or a VNC server: no direct rendering",
       x11(false, false, false, {}),
       {},
       kSoftware,
       "rendering: software path (X server without direct rendering): GTK cairo renderer, GTK OpenGL off, "
       "WebKit hardware acceleration off, DMA-BUF renderer off"},
      {"X server without direct rendering on a machine with a GPU",
       x11(false, false, false, {node("i915")}),
       {},
       kSoftware,
       nullptr},
      {"Xorg with DRI3 on Intel",
       x11(true, false, false, {node("i915")}),
       {},
       "",
       "rendering: hardware path (hardware OpenGL on i915): engine defaults"},
      {"Xorg with DRI2 only", x11(false, true, false, {node("radeon")}), {}, "", nullptr},
      {"X server with DRI3 but no render node here",
       x11(true, false, false, {}),
       {},
       kSoftware,
       "rendering: software path (no hardware render node): GTK cairo renderer, GTK OpenGL off, WebKit hardware "
       "acceleration off, DMA-BUF renderer off"},
      {"ssh -X",
       {.display = Display::X11, .x = {.link = XServer::Link::Remote}, .render_nodes = {node("amdgpu")}},
       {},
       kSoftware,
       nullptr},
      {"Wayland on AMD",
       wayland({node("amdgpu")}),
       {},
       "",
       "rendering: hardware path (hardware OpenGL on amdgpu): engine defaults"},
      {"Wayland, two GPUs of one driver",
       wayland({node("amdgpu"), node("amdgpu")}),
       {},
       "",
       "rendering: hardware path (hardware OpenGL on amdgpu): engine defaults"},
      {"Wayland without any render node", wayland({}), {}, kSoftware, nullptr},
      {"render node this user may not open", wayland({node("amdgpu", false)}), {}, kSoftware, nullptr},
      {"virtual GEM only", wayland({node("vgem")}), {}, kSoftware, nullptr},
      {"server management display adapter", wayland({node("ast")}), {}, kSoftware, nullptr},
      {"virtio-gpu without 3D", wayland({node("virtio_gpu")}), {}, kSoftware, nullptr},
      {"virtio-gpu with virgl", wayland({node("virtio_gpu", true, true)}), {}, "", nullptr},
      {"driver not readable from sysfs",
       wayland({node("")}),
       {},
       "",
       "rendering: hardware path (hardware OpenGL on unknown driver): engine defaults"},
      {"Mesa told to render in software",
       wayland({node("amdgpu")}),
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       kSoftware,
       "rendering: software path (LIBGL_ALWAYS_SOFTWARE asks for software OpenGL): GTK cairo renderer, GTK OpenGL "
       "off, WebKit hardware acceleration off, DMA-BUF renderer off"},
      {"Mesa software switch turned off", wayland({node("amdgpu")}), {{"LIBGL_ALWAYS_SOFTWARE", "false"}}, "", nullptr},
      {"Mesa software switch empty", wayland({node("amdgpu")}), {{"LIBGL_ALWAYS_SOFTWARE", ""}}, "", nullptr},
      {"llvmpipe chosen by name", wayland({node("amdgpu")}), {{"GALLIUM_DRIVER", "LLVMpipe"}}, kSoftware, nullptr},
      {"a hardware Gallium driver chosen by name",
       wayland({node("amdgpu")}),
       {{"GALLIUM_DRIVER", "radeonsi"}},
       "",
       nullptr},
      {"NVIDIA X server",
       x11(false, false, true, {node("nvidia")}, true),
       {},
       kNvidia,
       "rendering: NVIDIA path (NVIDIA proprietary driver): DMA-BUF renderer off"},
      {"NVIDIA X server, driver without render nodes", x11(false, false, true, {}, true), {}, kNvidia, nullptr},
      {"NVIDIA X server, nothing of it visible here", x11(false, false, true, {}), {}, kSoftware, nullptr},
      {"X server on Intel with NVIDIA loaded beside",
       x11(true, false, false, {node("i915"), node("nvidia")}, true),
       {},
       "",
       nullptr},
      {"Wayland on NVIDIA", wayland({node("nvidia")}, true), {}, kNvidia, nullptr},
      {"Wayland on Intel, NVIDIA idle", wayland({node("i915"), node("nvidia")}, true), {}, "", nullptr},
      {"Wayland on Intel, offloaded to NVIDIA",
       wayland({node("i915"), node("nvidia")}, true),
       {{"__NV_PRIME_RENDER_OFFLOAD", "1"}},
       kNvidia,
       nullptr},
      {"Wayland on Intel, NVIDIA's GLX chosen",
       wayland({node("i915"), node("nvidia")}, true),
       {{"__GLX_VENDOR_LIBRARY_NAME", "nvidia"}},
       kNvidia,
       nullptr},
      {"software requested on NVIDIA",
       x11(false, false, true, {node("nvidia")}, true),
       {{"LIBGL_ALWAYS_SOFTWARE", "yes"}},
       kSoftware,
       nullptr},
      {"no display", {}, {}, "", "rendering: hardware path (no display found): engine defaults"},
      {"X server gone",
       {.display = Display::X11},
       {},
       "",
       "rendering: hardware path (X display not reachable): engine defaults"},
  };
  expect_choices(cases);
}

TEST(RenderPath, WhatTheUserSetWins) {
  // With no DRI extension and no render node this probe always lands on the software path, so each
  // case shows only what the user's variables hold back.
  const Probe software = x11(false, false, false, {});
  // An NVIDIA node plus the module, with no other accelerated node, selects the NVIDIA path on
  // Wayland.
  const Probe nvidia = wayland({node("nvidia")}, true);
  // WEBKIT_FORCE_COMPOSITING_MODE=0 is set, so the policy is left alone; but it does not ask for
  // compositing, so GTK OpenGL and the DMA-BUF renderer still go off.
  // WEBKIT_DISABLE_DMABUF_RENDERER=1 asks for no GPU buffers, so gl-disable is still set. Under
  // GTK 4.16 only GDK_DISABLE counts as the user's switch, so GDK_DEBUG is missing from the log.
  const ChoiceCase cases[] = {
      {"own GTK renderer",
       software,
       {{"GSK_RENDERER", "ngl"}},
       "WEBKIT_DISABLE_DMABUF_RENDERER=1 policy=never",
       "rendering: software path (X server without direct rendering): WebKit hardware acceleration off, DMA-BUF "
       "renderer off; set by the user: GSK_RENDERER"},
      {"own GDK debugging switches",
       software,
       {{"GDK_DEBUG", "portals"}},
       "GSK_RENDERER=cairo WEBKIT_DISABLE_DMABUF_RENDERER=1 policy=never",
       nullptr},
      // GTK 4.16 and later take the switch from GDK_DISABLE.
      {"GTK 4.16",
       newer_gtk(software),
       {},
       "GSK_RENDERER=cairo GDK_DISABLE=gl WEBKIT_DISABLE_DMABUF_RENDERER=1 policy=never",
       nullptr},
      {"GTK 4.16, own GDK switches",
       newer_gtk(software),
       {{"GDK_DISABLE", "vulkan"}, {"GDK_DEBUG", "portals"}},
       "GSK_RENDERER=cairo WEBKIT_DISABLE_DMABUF_RENDERER=1 policy=never",
       "rendering: software path (X server without direct rendering): GTK cairo renderer, WebKit hardware "
       "acceleration off, DMA-BUF renderer off; set by the user: GDK_DISABLE"},
      // Composited frames need the DMA-BUF renderer to reach the window.
      {"compositing asked for by its off switch",
       software,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
       "GSK_RENDERER=cairo ",
       "rendering: software path (X server without direct rendering): GTK cairo renderer; set by the user: "
       "WEBKIT_DISABLE_COMPOSITING_MODE"},
      {"compositing forced", software, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, "GSK_RENDERER=cairo ", nullptr},
      {"forcing switched off", software, {{"WEBKIT_FORCE_COMPOSITING_MODE", "0"}}, kSoftwareUserPolicy, nullptr},
      {"compositing forced on NVIDIA", nvidia, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, "", nullptr},
      // The engine reads a variable that is set but empty as set.
      {"compositing off by an empty value",
       software,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}},
       kSoftwareUserPolicy,
       nullptr},
      // GTK shows the engine's GPU buffers with OpenGL.
      {"DMA-BUF renderer forced",
       software,
       {{"WEBKIT_FORCE_DMABUF_RENDERER", "1"}},
       "GSK_RENDERER=cairo policy=never",
       nullptr},
      {"DMA-BUF renderer switched off by the user",
       software,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       "GSK_RENDERER=cairo GDK_DEBUG=gl-disable policy=never",
       nullptr},
      {"DMA-BUF renderer kept on NVIDIA",
       nvidia,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
       "",
       "rendering: NVIDIA path (NVIDIA proprietary driver): nothing changed; set by the user: "
       "WEBKIT_DISABLE_DMABUF_RENDERER"},
      {"everything set",
       software,
       {{"GSK_RENDERER", "gl"},
        {"GDK_DEBUG", ""},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       "",
       "rendering: software path (X server without direct rendering): nothing changed; set by the user: "
       "GSK_RENDERER, GDK_DEBUG, WEBKIT_DISABLE_COMPOSITING_MODE, WEBKIT_DISABLE_DMABUF_RENDERER"},
      {"a setting on the hardware path",
       wayland({node("i915")}),
       {{"GSK_RENDERER", "cairo"}},
       "",
       "rendering: hardware path (hardware OpenGL on i915): engine defaults; set by the user: GSK_RENDERER"},
  };
  expect_choices(cases);
}

TEST(RenderPath, DisplayBackendFollowsTheToolkitsOrder) {
  // A nullopt gdk_backend leaves GDK_BACKEND unset, while an empty string sets it empty;
  // `display_backend` reads both as "*".
  struct Case {
    std::optional<std::string> gdk_backend;
    const char* display;
    bool wayland_socket;
    Display expected;
  };
  // Each list entry is tried in order and taken only when its server is reachable. "wayland"
  // without a socket gives None even with DISPLAY set, "x11,wayland" with no DISPLAY falls through
  // to Wayland, and a name such as broadway matches nothing.
  const Case cases[] = {
      {std::nullopt, ":0", true, Display::Wayland},
      {std::nullopt, ":0", false, Display::X11},
      {std::nullopt, "", false, Display::None},
      {"", ":0", true, Display::Wayland},
      {"*", ":0", false, Display::X11},
      {"x11", ":0", true, Display::X11},
      {"x11", "", true, Display::None},
      {"wayland", ":0", false, Display::None},
      {"wayland,x11", ":0", false, Display::X11},
      {"x11,wayland", "", true, Display::Wayland},
      {"broadway", ":0", true, Display::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gdk_backend.value_or("(unset)") + " DISPLAY=" + c.display);
    Environment env;
    if (c.gdk_backend) env["GDK_BACKEND"] = *c.gdk_backend;
    // DISPLAY is added only for a non-empty string, so the "" cases have no DISPLAY at all.
    if (c.display[0] != '\0') env["DISPLAY"] = c.display;
    EXPECT_EQ(display_backend(env, c.wayland_socket), c.expected);
  }
}

TEST(RenderPath, RemoteXDisplays) {
  struct Case {
    const char* display;
    bool remote;
  };
  // The host is whatever precedes the last colon, so "::1:0" gives host "::1" and counts as
  // remote. "localhost" is remote too: only an empty host, "unix", a unix/ protocol or a leading
  // slash mean a local socket.
  const Case cases[] = {
      {":0", false},
      {":1.0", false},
      {"unix:0", false},
      {"unix/:0", false},
      {"unix/host:0", false},
      {"/tmp/.X11-unix/X0", false},
      {"localhost:10.0", true},
      {"host.example:0", true},
      {"tcp/localhost:0", true},
      {"::1:0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(x_display_is_remote(c.display), c.remote) << c.display;
}

}  // namespace
}  // namespace fw::render
