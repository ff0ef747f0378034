#include "web_bundle/web_bundle.h"

#include "framework/log.h"

namespace web_bundle {

std::optional<std::string> WebBundle::active_build() const { return std::nullopt; }
std::uint64_t WebBundle::current_build() const { return 0; }
void WebBundle::spawn_update_check(fw::AppHandle, std::string) {}

std::shared_ptr<WebBundle> install(fw::Context&) { return std::make_shared<WebBundle>(); }

void native_web_ready(WebBundle&, std::string_view href) {
  fw::log::info(kLogTarget, "page rendered at " + std::string(href));
}

}  // namespace web_bundle
