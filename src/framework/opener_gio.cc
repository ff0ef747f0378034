#include <system_error>

#include "framework/gtk_internal.h"

namespace fw::detail {

std::expected<void, std::string> GioOpener::open_url(const std::string& url) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : hidden_) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error) != FALSE;
  g_object_unref(context);
  if (!launched) {
    std::string text = error != nullptr ? error->message : "could not open the URL";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> GioOpener::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return std::unexpected(std::string("No such file or directory: ") + path.string());
  char* uri = g_filename_to_uri(std::filesystem::absolute(path, ec).c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::unexpected("cannot make a URI of " + path.string());
  std::string file_uri = uri;
  g_free(uri);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    const char* items[] = {file_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  g_clear_error(&error);
  // No file manager on the bus: open the containing folder instead.
  auto parent = std::filesystem::absolute(path, ec).parent_path();
  char* dir_uri = g_filename_to_uri(parent.c_str(), nullptr, nullptr);
  std::string folder = dir_uri != nullptr ? dir_uri : "";
  g_free(dir_uri);
  return open_url(folder);
}

}  // namespace fw::detail
