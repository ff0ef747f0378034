// The store of web builds: which build this process serves, the persisted
// state across launches, and the background update check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace web_bundle {

inline constexpr std::string_view kLogTarget = "ornix_chat_lib::web_bundle";

class WebBundle : public std::enable_shared_from_this<WebBundle> {
 public:
  // "N (update)" or "N (embedded)", or nothing.
  std::optional<std::string> active_build() const;
  std::uint64_t current_build() const;
  // Starts the one update check of this launch on its own thread; returns at once.
  void spawn_update_check(fw::AppHandle app, std::string update_origin);
};

// Puts the bundle asset provider in front of the built-in assets.
std::shared_ptr<WebBundle> install(fw::Context& context);

void native_web_ready(WebBundle& bundle, std::string_view href);

}  // namespace web_bundle
