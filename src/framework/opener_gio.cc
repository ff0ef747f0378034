// Opening URLs and showing files with GIO. Everything here waits on other
// processes (the file manager on the session bus, the start of an
// application), so every step is asynchronous and reports back on the main
// loop; the window never waits for a file manager that hangs.
#include <memory>
#include <string>
#include <system_error>

#include "framework/gtk_internal.h"

namespace fw::detail {
namespace {

std::string error_text(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

struct Launch {
  Opened done;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error) == FALSE)
    launch->done(std::unexpected(error_text(error, "could not open the URL")));
  else
    launch->done({});
}

// Showing a file: the file manager's ShowItems, else its folder opened.
struct Reveal {
  GioOpener* opener;
  std::string path;  // as the page gave it
  std::string file_uri;
  std::string folder_uri;
  Opened done;
  GDBusConnection* bus = nullptr;

  ~Reveal() {
    if (bus != nullptr) g_object_unref(bus);
  }
  void open_folder() { opener->open_url(folder_uri, std::move(done)); }
};

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  g_clear_error(&error);
  if (reply == nullptr) return reveal->open_folder();  // no file manager on the bus
  g_variant_unref(reply);
  reveal->done({});
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  reveal->bus = g_bus_get_finish(result, &error);
  g_clear_error(&error);
  if (reveal->bus == nullptr) return reveal->open_folder();
  const char* items[] = {reveal->file_uri.c_str(), nullptr};
  GDBusConnection* bus = reveal->bus;
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown, reveal.release());
}

// Whether the file is there, asked of GIO's workers: a stat on a network
// mount that no longer answers would otherwise hold the window.
void on_checked(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GFileInfo* info = g_file_query_info_finish(G_FILE(source), result, &error);
  g_clear_error(&error);
  if (info == nullptr) return reveal->done(std::unexpected("No such file or directory: " + reveal->path));
  g_object_unref(info);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, reveal.release());
}

std::string uri_of(const std::filesystem::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

void GioOpener::open_url(const std::string& url, Opened done) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : hidden_) g_app_launch_context_unsetenv(context, name.c_str());
  g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, on_launched,
                                          new Launch{.done = std::move(done)});
  g_object_unref(context);
}

void GioOpener::reveal(const std::filesystem::path& path, Opened done) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return done(std::unexpected(std::string("No such file or directory: ") + path.string()));
  auto file_uri = uri_of(absolute), folder_uri = uri_of(absolute.parent_path());
  if (file_uri.empty() || folder_uri.empty()) return done(std::unexpected("cannot make a URI of " + path.string()));
  GFile* file = g_file_new_for_path(absolute.c_str());
  g_file_query_info_async(file, G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr,
                          on_checked,
                          new Reveal{.opener = this,
                                     .path = path.string(),
                                     .file_uri = file_uri,
                                     .folder_uri = folder_uri,
                                     .done = std::move(done)});
  g_object_unref(file);
}

}  // namespace fw::detail
