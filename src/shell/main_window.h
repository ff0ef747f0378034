// The one window, labelled "main", and the rules that keep it on the app origin.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.h"
#include "shell/native_info.h"

namespace shell {

inline constexpr std::string_view kAppScheme = "ornix";
inline constexpr std::string_view kAppRoot = "ornix://localhost/";

// The URL of the last in-app page that finished loading.
class LastInAppUrl {
 public:
  void store(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  std::optional<std::string> load() const {
    std::lock_guard lock(mutex_);
    return url_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
};

bool is_in_app(std::string_view url);

// The rules, separate from the window so they can be exercised directly.
struct WindowRules {
  fw::AppHandle app;
  std::shared_ptr<LastInAppUrl> last_in_app = std::make_shared<LastInAppUrl>();

  bool on_navigation(std::string_view url) const;
  void on_page_load(fw::Window& window, const std::string& url, fw::PageLoad event) const;
  void on_new_window(const std::string& url) const;
};

std::expected<void, std::string> create_main_window(fw::App& app, const NativeInfo& info);

}  // namespace shell
