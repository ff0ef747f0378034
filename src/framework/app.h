// The application framework: one GTK application with WebKit web views, seen
// by the shell only through these GTK-free types.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "framework/json.h"
#include "framework/unique_fd.h"

namespace fw {

class App;
using AppHandle = std::shared_ptr<App>;

// ---- Configuration ---------------------------------------------------------

struct Package {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string name;
  std::string description;
  std::string authors;
};

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

enum class AutoCreate : std::uint8_t { No, Yes };
enum class WindowStart : std::uint8_t { Normal, Maximized };

struct WindowDef {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string url = "index.html";  // relative: on the app origin
  // What the view shows where the page has painted nothing yet, before its
  // first frame above all: a dark desktop must never see a white window.
  Rgba background;
  std::optional<Rgba> dark_background;  // none: `background` in either theme
  AutoCreate create = AutoCreate::Yes;
  WindowStart start = WindowStart::Normal;
};

struct Config {
  Package package;
  std::vector<WindowDef> windows;
  Json plugins = Json::object();  // plugin name -> settings
  // The development shell's page server ("http://127.0.0.1:5173"), which then
  // answers the app origin instead of the assets; empty in shipped builds.
  std::string dev_server;
};

// ---- Assets ----------------------------------------------------------------

// A file of a web build with its size and SHA-256 (64 lowercase hex digits).
struct AssetDigest {
  std::string key;  // "/index.html"
  std::uint64_t size = 0;
  std::string sha256;
};

// A page file to be read a piece at a time: a regular file the provider
// opened and checked, served as the `size` bytes it had then.
struct AssetFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// What a provider serves: bytes it holds, or a file the engine reads by
// itself (never whole on the main loop, never copied whole).
using Asset = std::variant<std::vector<std::uint8_t>, AssetFile>;

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // `key` is a path beginning with "/", percent-decoded.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) = 0;
  // What the page is served for `key`; nothing for a file that is missing
  // or refused. Called on the main loop: a provider whose files a user or a
  // download decides answers them as files.
  virtual std::optional<Asset> open(std::string_view key) {
    auto bytes = get(key);
    if (!bytes) return std::nullopt;
    return Asset(std::move(*bytes));
  }
  virtual std::vector<std::string> list() const = 0;
  virtual std::vector<std::string> csp_hashes(std::string_view html_path) const = 0;
  // Called once on the main thread while the application is set up, before
  // the setup hook and before the first page request.
  virtual void setup(App& app) = 0;
  // Every file with its digest, where the provider knows them.
  virtual std::vector<AssetDigest> digests() const { return {}; }
};

class NoAssets final : public AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) override { return std::nullopt; }
  std::vector<std::string> list() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
  void setup(App&) override {}
};

// The built application context: configuration plus the asset provider.
struct Context {
  Config config;
  std::unique_ptr<AssetProvider> assets = std::make_unique<NoAssets>();
};

// ---- Windows ---------------------------------------------------------------

enum class PageOrientation : std::uint8_t { Portrait, Landscape, ReversePortrait, ReverseLandscape };

// A sheet of paper by its standard name ("iso_a4", "na_letter") or a custom
// one, with its size in millimetres.
struct PaperSize {
  std::string name;
  double width_mm = 0;
  double height_mm = 0;
  bool operator==(const PaperSize&) const = default;
};

// What a person chooses in the print dialog that the next print should start from.
struct PrintSetup {
  std::string printer;
  PaperSize paper;
  PageOrientation orientation = PageOrientation::Portrait;
  bool operator==(const PrintSetup&) const = default;
};

struct PrintJob {
  // Preselected in the dialog; the system's defaults when absent.
  std::optional<PrintSetup> defaults;
  // Called on the main thread with what was chosen, once the person printed
  // (never for a cancelled dialog).
  std::function<void(const PrintSetup&)> on_chosen;
};

// The window's size in logical pixels as it is when not maximised, and
// whether it is maximised.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Evaluates a script in the window's web view. Callable from any thread; the
  // result is not reported.
  virtual void eval(std::string script) = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
  // Loads a URL in the web view.
  virtual std::expected<void, std::string> navigate(const std::string& url) = 0;
  // Replaces the window's own initialisation script (WebViewOptions::init_script)
  // for the documents loaded from now on. Callable from any thread.
  virtual void replace_init_script(std::string script) = 0;
  // Prints the web view's current content with zero margins; returns once the
  // print dialog (or the test build's print-to-file job) has been asked for.
  virtual std::expected<void, std::string> print(PrintJob job) = 0;
};
using WindowRef = std::shared_ptr<Window>;

enum class PageLoad : std::uint8_t { Started, Finished };

struct DownloadEvent {
  enum class Kind : std::uint8_t { Started, Finished };
  Kind kind = Kind::Started;
  std::string url;                            // the source URL
  std::filesystem::path destination;          // Started: proposed, may be replaced
  std::optional<std::filesystem::path> path;  // Finished: final path when known
  bool success = false;                       // Finished
  WindowRef window;
};

struct WebViewHooks {
  // Every navigation of the main frame or a subframe; return false to cancel.
  std::function<bool(std::string_view url)> navigation;
  // Main-frame loads: Started once committed (after redirects), then Finished.
  std::function<void(const std::string& url, PageLoad event)> page_load;
  // Requests for a new window; the framework never opens one.
  std::function<void(const std::string& url)> new_window;
  // Download events of this web view. Started: return false to refuse.
  std::function<bool(DownloadEvent& event)> download;
  // The window's size or maximised state changed: called once things have
  // settled (not for every step of a drag) and when the window closes.
  std::function<void(const WindowGeometry& geometry)> geometry;
};

struct WebViewOptions {
  std::string init_script;  // top frame only, at document start, after the bridge script
  WebViewHooks hooks;
};

// ---- Opener ----------------------------------------------------------------

// How a request to open something ended: called once, on the main thread.
// Opening waits on other processes (a file manager on the session bus, an
// application's start), so it never blocks the caller.
using Opened = std::function<void(std::expected<void, std::string>)>;

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the user's default handler for its scheme.
  virtual void open_url(const std::string& url, Opened done) = 0;
  // Shows a file in the file manager.
  virtual void reveal(const std::filesystem::path& path, Opened done) = 0;
};

// ---- The application handle -----------------------------------------------

class App {
 public:
  virtual ~App() = default;

  virtual const Config& config() const = 0;
  virtual WindowRef window(std::string_view label) const = 0;  // null when absent
  virtual std::expected<WindowRef, std::string> create_window(const WindowDef& def, WebViewOptions options) = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
  virtual Opener& opener() = 0;

  // Application events (such as "deep-link://new-url") with a JSON payload text.
  virtual void listen(std::string event, std::function<void(const std::string& payload)> handler) = 0;
  // The URLs that launched this instance: error, none, or a list.
  virtual std::expected<std::optional<std::vector<std::string>>, std::string> deep_link_current() const = 0;

  // Holds back the first page load of windows created from now on until the
  // returned hold is released (dropped, from any thread) or a short bound
  // has passed: for facts about the desktop that the first document should
  // already see and that arrive asynchronously.
  virtual std::shared_ptr<void> hold_first_load(std::string reason) = 0;

  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
  }

  virtual AppHandle handle() = 0;

 protected:
  virtual std::shared_ptr<void> state_by_type(std::type_index type) const = 0;
};

// ---- Commands --------------------------------------------------------------

// The answer channel of one command call. Thread-safe; only the first answer counts.
// Results are ordered JSON so that records whose member order is fixed reach the
// page in that order; a plain Json converts implicitly.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(OrderedJson value) = 0;
  virtual void reject(Json value) = 0;
};

struct Invoke {
  std::string command;
  Json args = Json::object();
  AppHandle app;
  WindowRef window;
  std::shared_ptr<Responder> responder;
};

class Registry;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// ---- Plugins ---------------------------------------------------------------

struct LogPluginConfig {
  std::string file_name = "app.log";
  std::uint64_t max_file_bytes = 2'000'000;
};

enum class LinkInterception : std::uint8_t { Off, On };

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& log_plugin(LogPluginConfig config);
  Builder& opener_plugin(LinkInterception interception);
  Builder& deep_link_plugin();
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_type(std::type_index(typeid(T)), std::move(value));
  }
  // The commands pages may call (framework/command.h); the registry must
  // outlive the application.
  Builder& commands(const Registry& registry);
  Builder& setup(SetupHook hook);

  // Runs the application until it quits; returns the process exit status.
  int run(Context context, int argc, char** argv);

 private:
  Builder& manage_type(std::type_index type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stops the process with a one-line diagnostic on standard error.
[[noreturn]] void fatal(std::string_view message);

}  // namespace fw
