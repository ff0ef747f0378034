// An in-memory application for unit tests of code that takes an application
// handle: windows record the scripts evaluated in them, the opener records
// what it was asked to open.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "framework/app.h"

namespace fw::testing {

// A window that records each call instead of carrying it out. Evaluated scripts go to scripts_,
// and the other calls go to actions_ as short verbs. Tests read both back through copies.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void eval(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void unminimize() override { record("unminimize"); }
  void show() override { record("show"); }
  void set_focus() override { record("focus"); }
  // The attempt is recorded before the error check, so actions() shows "navigate <url>" even when
  // navigate_error makes the call fail.
  std::expected<void, std::string> navigate(const std::string& url) override {
    record("navigate " + url);
    if (navigate_error) return std::unexpected(*navigate_error);
    return {};
  }
  void replace_init_script(std::string script) override {
    std::lock_guard lock(mutex_);
    init_scripts.push_back(std::move(script));
  }
  // As with navigate, "print" is logged first. A job is stored only when print_error is unset, so
  // print_jobs holds only the jobs that succeeded.
  std::expected<void, std::string> print(PrintJob job) override {
    record("print");
    if (print_error) return std::unexpected(*print_error);
    std::lock_guard lock(mutex_);
    print_jobs.push_back(std::move(job));
    return {};
  }
  // Returns a copy taken under the lock, so a test may read while another thread is still
  // evaluating scripts.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }

  std::optional<std::string> navigate_error;
  std::optional<std::string> print_error;
  std::vector<PrintJob> print_jobs;       // guarded by mutex_ while a print runs
  std::vector<std::string> init_scripts;  // replacements, oldest first

 private:
  void record(std::string action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
  std::vector<std::string> actions_;
};

// An opener that records each URL or path and answers before returning. It reports open_error or
// reveal_error as the failure when one is set.
class FakeOpener final : public Opener {
 public:
  // Answers at once, as a handler that started at once would.
  void open_url(const std::string& url, Opened done) override {
    // The error is copied and the lock released before done runs. A callback that opens or reveals
    // again would otherwise block on this non-recursive std::mutex.
    std::unique_lock lock(mutex_);
    opened.push_back(url);
    auto error = open_error;
    lock.unlock();
    done(error ? std::expected<void, std::string>(std::unexpected(*error)) : std::expected<void, std::string>());
  }
  void reveal(const std::filesystem::path& path, Opened done) override {
    std::unique_lock lock(mutex_);
    revealed.push_back(path);
    auto error = reveal_error;
    lock.unlock();
    done(error ? std::expected<void, std::string>(std::unexpected(*error)) : std::expected<void, std::string>());
  }
  std::mutex mutex_;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::optional<std::string> open_error;
  std::optional<std::string> reveal_error;
};

// An application whose windows, listeners and per-type states live in maps under one mutex. Its
// effects land in public fields that tests set before a call or inspect after it.
class FakeApp final : public App, public std::enable_shared_from_this<FakeApp> {
 public:
  // The constructor is private, so every FakeApp is owned by a shared_ptr, which handle() needs
  // for shared_from_this.
  static std::shared_ptr<FakeApp> create(Config config = {}) {
    return std::shared_ptr<FakeApp>(new FakeApp(std::move(config)));
  }

  const Config& config() const override { return config_; }
  WindowRef window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  // A set create_error fails before anything is stored, so last_def and last_options still
  // describe the last call that succeeded.
  std::expected<WindowRef, std::string> create_window(const WindowDef& def, WebViewOptions options) override {
    if (create_error) return std::unexpected(*create_error);
    auto w = add_window(def.label);
    last_options = std::move(options);
    last_def = def;
    return w;
  }
  // Also used directly to seed windows. A label already present is replaced by a fresh FakeWindow,
  // and window() then returns the new one.
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    windows_[label] = w;
    return w;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (data_dir) return *data_dir;
    return std::unexpected("no data directory");
  }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override {
    if (log_dir) return *log_dir;
    return std::unexpected("no log directory");
  }
  Opener& opener() override { return opener_; }
  FakeOpener& fake_opener() { return opener_; }

  void listen(std::string event, std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    listeners_[event].push_back(std::move(handler));
  }
  // Delivers an application event to its listeners, as the framework would.
  void emit(const std::string& event, const std::string& payload) {
    // Handlers are copied under the lock and called after it is released, so a handler may listen
    // or emit again without deadlock. A listener added during delivery first hears the next event.
    std::vector<std::function<void(const std::string&)>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = listeners_[event];
    }
    for (auto& h : handlers) h(payload);
  }
  std::expected<std::optional<std::vector<std::string>>, std::string> deep_link_current() const override {
    return current_urls;
  }
  // Each reason is recorded in call order. The returned token is a fresh allocation with no effect
  // of its own.
  std::shared_ptr<void> hold_first_load(std::string reason) override {
    std::lock_guard lock(mutex_);
    holds.push_back(reason);
    return std::make_shared<int>(0);
  }

  // The value is stored under T's type_index and replaces any earlier value of the same T.
  // state_by_type finds it by that key and returns null for a type never put.
  template <typename T>
  void put_state(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }

  AppHandle handle() override { return shared_from_this(); }

  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> create_error;
  // Starts as a success holding no URLs. A test assigns a list or an unexpected error text to
  // change what deep_link_current returns.
  std::expected<std::optional<std::vector<std::string>>, std::string> current_urls{std::nullopt};
  std::optional<WebViewOptions> last_options;
  std::optional<WindowDef> last_def;
  std::vector<std::string> holds;

 protected:
  std::shared_ptr<void> state_by_type(std::type_index type) const override {
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
  }

 private:
  explicit FakeApp(Config config) : config_(std::move(config)) {}
  Config config_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  FakeOpener opener_;
};

}  // namespace fw::testing
