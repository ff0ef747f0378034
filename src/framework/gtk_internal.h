// Shared by the framework's GTK/WebKit implementation files only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/reload_budget.h"
#include "framework/render_path.h"

namespace fw::core {
class Core;
}

namespace fw::detail {

class GtkAppImpl;
class ColorSchemeFollower;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(std::string label, GtkWindow* window, WebKitWebView* view, WebViewHooks hooks);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  void eval(std::string script) override;
  void unminimize() override;
  void show() override;
  void set_focus() override;
  std::expected<void, std::string> navigate(const std::string& url) override;
  void replace_init_script(std::string script) override;
  std::expected<void, std::string> print(PrintJob job) override;

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }
  const WebViewHooks& hooks() const { return hooks_; }
  void closed();
  bool is_closed() const { return closed_; }
  // The window's size or state changed: reported once it has settled.
  void geometry_changed();
  // Reports the geometry now if it differs from the last report.
  void report_geometry();
  void set_backgrounds(Rgba light, Rgba dark);
  // Shows the background of the theme pages see ("dark" or "light").
  void follow_theme(std::string_view theme);
  // How often the page may still be loaded again after its process died.
  ReloadBudget& reload_budget() { return reload_budget_; }
  // What the window first loaded: loaded again when its process dies before
  // any document committed.
  void set_start_url(std::string url) { start_url_ = std::move(url); }
  const std::string& start_url() const { return start_url_; }

 private:
  std::string label_;
  GtkWindow* window_;    // owned by GTK; valid until closed
  WebKitWebView* view_;  // referenced
  WebViewHooks hooks_;
  bool closed_ = false;
  guint geometry_timer_ = 0;
  std::optional<WindowGeometry> reported_;
  Rgba light_background_;
  Rgba dark_background_;
  ReloadBudget reload_budget_;
  std::string start_url_;
};

class GioOpener final : public Opener {
 public:
  void open_url(const std::string& url, Opened done) override;
  void reveal(const std::filesystem::path& path, Opened done) override;

  // Variables this process set for its own rendering, which the applications
  // it opens must not inherit.
  void hide_from_children(std::vector<std::string> names) { hidden_ = std::move(names); }

 private:
  std::vector<std::string> hidden_;
};

struct PluginSet {
  std::optional<LogPluginConfig> log;
  bool opener = false;
  bool deep_link = false;
};

class GtkAppImpl final : public App, public std::enable_shared_from_this<GtkAppImpl> {
 public:
  GtkAppImpl(Context context, PluginSet plugins, std::map<std::type_index, std::shared_ptr<void>> states,
             const Registry* commands, SetupHook setup);
  ~GtkAppImpl() override;

  int run(int argc, char** argv);

  const Config& config() const override { return context_.config; }
  WindowRef window(std::string_view label) const override;
  std::expected<WindowRef, std::string> create_window(const WindowDef& def, WebViewOptions options) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  Opener& opener() override { return opener_; }
  void listen(std::string event, std::function<void(const std::string&)> handler) override;
  std::expected<std::optional<std::vector<std::string>>, std::string> deep_link_current() const override;
  std::shared_ptr<void> hold_first_load(std::string reason) override;
  AppHandle handle() override { return shared_from_this(); }

  // Used by the scheme handlers.
  AssetProvider& assets() { return *context_.assets; }
  const Registry* commands() const { return commands_; }
  std::shared_ptr<GtkWindowImpl> window_for_view(WebKitWebView* view) const;
  const PluginSet& plugins() const { return plugins_; }
  std::vector<std::shared_ptr<GtkWindowImpl>> windows() const;
  GtkApplication* gtk_application() const { return gapp_; }
  // The framework's core commands; exists from start-up on.
  core::Core& core() { return *core_; }
  // Application events to native listeners only (what a page sends), and to
  // native listeners and pages (what the application sends).
  void emit_native(const std::string& event, const std::string& payload);
  void emit(const std::string& event, const std::string& payload);
  // "theme-changed" once per change of the theme pages see.
  void theme_may_have_changed();

 protected:
  std::shared_ptr<void> state_by_type(std::type_index type) const override;

 private:
  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static void on_open(GApplication* app, GFile** files, gint n_files, const gchar* hint, gpointer self);
  void start_once();
  void choose_rendering();
  void load_held_pages();

  Context context_;
  PluginSet plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  const Registry* commands_;
  SetupHook setup_;
  GtkApplication* gapp_ = nullptr;
  WebKitNetworkSession* session_ = nullptr;
  bool started_ = false;
  std::optional<std::vector<std::string>> launch_urls_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>> windows_;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners_;
  GioOpener opener_;
  std::unique_ptr<core::Core> core_;
  render::Choice render_;
  // First page loads waiting for holds (main thread only).
  std::map<std::uint64_t, std::string> holds_;  // id -> what it waits for
  std::uint64_t last_hold_ = 0;
  guint hold_timer_ = 0;
  std::string last_theme_;
  std::vector<std::pair<std::weak_ptr<GtkWindowImpl>, std::string>> held_loads_;
  std::unique_ptr<ColorSchemeFollower> color_scheme_;
  std::shared_ptr<void> probe_display_;  // held until the toolkit has its own connection
};

// Registers the "ornix" and "ipc" schemes on the default web context.
void register_schemes(GtkAppImpl& app);
// The value the page's bridge marks its command requests with; random for
// each run of the application, and written into the bridge's script only.
const std::string& command_call_token();

// Answers a request of a scheme handler.
void finish_response(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* bytes,
                     const std::vector<std::pair<std::string, std::string>>& headers);
// Answers an app-origin request from the development server `server` (see
// framework/dev_server.h), asynchronously.
void serve_from_dev_server(WebKitURISchemeRequest* request, const std::string& server);

// Where the test build prints instead of showing the dialog (empty: dialog).
std::string& print_to_file_dir();
// What the test build's next print picks as if a person had chosen it.
std::optional<PrintSetup>& testing_print_choice();
std::string& extra_init_script();
// Puts the scripts of every main-frame document into `content`.
void install_scripts(WebKitUserContentManager* content, const std::string& init_script);

}  // namespace fw::detail
