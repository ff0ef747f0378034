// The probe against machines laid out in a folder: device files, the sysfs
// links that name their drivers, and the NVIDIA module's proc entry.
#include "framework/render_probe.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fw::render {
namespace {

namespace fs = std::filesystem;

class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "render-probe-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // A render node and the sysfs link to its driver, as the kernel lays them out.
  void render_node(const std::string& name, const std::string& driver, const std::string& features = "") {
    write(fs::path("dev/dri") / name, "");
    fs::path device = root_ / "sys/devices/gpu" / name;
    fs::create_directories(device);
    if (!driver.empty()) fs::create_symlink("../../../bus/drivers/" + driver, device / "driver");
    if (!features.empty()) write(fs::path("sys/devices/gpu") / name / "features", features + "\n");
    fs::create_directories(root_ / "sys/class/drm" / name);
    fs::create_symlink(device, root_ / "sys/class/drm" / name / "device");
  }

  fs::path root_;
};

TEST_F(Machine, ReadsRenderNodesAndTheirDrivers) {
  write("dev/dri/card0", "");
  render_node("renderD128", "i915");
  render_node("renderD129", "virtio_gpu", "1000000000000000000000000000000000000000000000000000000000000000");
  render_node("renderD130", "virtio_gpu", "0000100000000000");
  render_node("renderD131", "virtio_gpu", "0000000000000000");
  render_node("renderD132", "");

  Probe probe = probe_machine({}, root_).probe;
  std::map<std::string, RenderNode> by_name;
  for (const auto& n : probe.render_nodes) by_name[n.name] = n;
  ASSERT_EQ(by_name.size(), 5u);  // card0 is no render node
  EXPECT_EQ(by_name["renderD128"].driver, "i915");
  EXPECT_TRUE(by_name["renderD128"].accessible);
  EXPECT_FALSE(by_name["renderD128"].virtio_3d);
  EXPECT_TRUE(by_name["renderD129"].virtio_3d);   // virgl
  EXPECT_TRUE(by_name["renderD130"].virtio_3d);   // native contexts
  EXPECT_FALSE(by_name["renderD131"].virtio_3d);  // 2D only
  EXPECT_EQ(by_name["renderD132"].driver, "");
  EXPECT_FALSE(probe.nvidia_module);
  EXPECT_EQ(probe.display, Display::None);
}

TEST_F(Machine, NvidiaModuleAndAnEmptyMachine) {
  EXPECT_TRUE(probe_machine({}, root_).probe.render_nodes.empty());
  write("proc/driver/nvidia/version", "NVRM version: NVIDIA UNIX x86_64 Kernel Module\n");
  EXPECT_TRUE(probe_machine({}, root_).probe.nvidia_module);
}

TEST_F(Machine, WaylandNeedsItsSocket) {
  fs::path runtime = root_ / "run";
  fs::create_directories(runtime);
  Environment env{{"XDG_RUNTIME_DIR", runtime.string()}, {"DISPLAY", "tcp/localhost:0"}};
  // A plain file where the socket would be is no compositor.
  write("run/wayland-0", "");
  EXPECT_EQ(probe_machine(env, root_).probe.display, Display::X11);
  fs::remove(runtime / "wayland-0");

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (runtime / "wayland-0").string();
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(probe_machine(env, root_).probe.display, Display::Wayland);
  env["WAYLAND_DISPLAY"] = "wayland-7";
  EXPECT_EQ(probe_machine(env, root_).probe.display, Display::X11);
  env["WAYLAND_DISPLAY"] = path;  // absolute
  EXPECT_EQ(probe_machine(env, root_).probe.display, Display::Wayland);
  close(fd);
}

TEST_F(Machine, XServerReachability) {
  // A network display is judged without connecting.
  MachineProbe remote = probe_machine({{"DISPLAY", "tcp/localhost:0"}}, root_);
  EXPECT_EQ(remote.probe.display, Display::X11);
  EXPECT_EQ(remote.probe.x.link, XServer::Link::Remote);
  EXPECT_EQ(remote.x_connection, nullptr);
  // A local display with no server behind it.
  MachineProbe gone = probe_machine({{"DISPLAY", ":65000"}}, root_);
  EXPECT_EQ(gone.probe.x.link, XServer::Link::Unreachable);
  EXPECT_EQ(gone.x_connection, nullptr);
}

}  // namespace
}  // namespace fw::render
