/*
 * Builds the framework configuration from the build settings. It first checks the application
 * identifier, the web origin, the optional update origin and the optional development server, and
 * the first failure becomes the error. It then fills in the package data, one main window that is
 * not created automatically, and the deep-link and ornix plugin settings. build_context places
 * that configuration in a context together with the asset provider.
 */
#include "lib/config.h"

#include <cctype>

#include "framework/dev_server.h"
#include "framework/try.h"
#include "framework/url.h"

namespace lib {
namespace {

std::expected<void, std::string> check_origin(std::string_view name, std::string_view origin) {
  auto url = fw::Url::parse(origin);
  if (!url) return std::unexpected(std::string(name) + ": " + url.error());
  if (url->scheme() != "https" && url->scheme() != "http")
    return std::unexpected(std::string(name) + " must be an http(s) origin");
  return {};
}

bool valid_app_id(std::string_view id) {
  // The identifier names the application on the session bus and is the
  // deep-link scheme, so it must satisfy both: dotted, at least two elements,
  // letters, digits, '-' and '.', not starting with a digit or dot.
  if (id.empty() || id.size() > 255 || id.front() == '.' || id.back() == '.') return false;
  // "com.ornix.chat" passes. "ornix" has no dot, "a..b" has an empty element, "1a.b" starts with a
  // digit and "a_b.c" contains '_', so all four fail.
  if (id.find('.') == std::string_view::npos || id.find("..") != std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(id.front()))) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::expected<fw::Config, std::string> app_config(const BuildSettings& settings) {
  // The identifier is checked first, so a bad identifier hides any error in the origins.
  if (!valid_app_id(settings.app_id)) return std::unexpected("invalid application identifier");
  ORNIX_TRY(check_origin("web origin", settings.web_origin));
  // An empty update origin is allowed: it skips this check and leaves the updateOrigin member out
  // below.
  if (!settings.update_origin.empty()) {
    ORNIX_TRY(check_origin("update origin", settings.update_origin));
  }

  std::string dev_server;
  if (!settings.dev_server.empty()) {
    // The configuration stores the text that parse_dev_server returns, not the raw setting.
    auto server = fw::parse_dev_server(settings.dev_server);
    if (!server)
      return std::unexpected("development server " + std::string(settings.dev_server) + ": " + server.error());
    dev_server = std::move(*server);
  }

  fw::Config config;
  config.dev_server = std::move(dev_server);
  config.package = {.product_name = std::string(kProductName),
                    .version = std::string(kVersion),
                    .identifier = std::string(settings.app_id),
                    .name = std::string(kPackageName),
                    .description = std::string(kDescription),
                    .authors = std::string(kAuthors)};
  // create is set to No, so the main window is described here but not opened automatically.
  config.windows.push_back({.label = "main",
                            .title = std::string(kProductName),
                            .width = 1280,
                            .height = 840,
                            .min_width = 760,
                            .min_height = 560,
                            .url = std::string(settings.start_page),
                            .background = {255, 255, 255, 255},
                            .dark_background = fw::Rgba{.r = 0x15, .g = 0x18, .b = 0x1e, .a = 255},
                            .create = fw::AutoCreate::No});
  fw::Json ornix = {{"flavor", std::string(settings.flavor)}, {"webOrigin", std::string(settings.web_origin)}};
  if (!settings.update_origin.empty()) ornix["updateOrigin"] = std::string(settings.update_origin);
  // The desktop deep-link scheme is the application identifier, which is why valid_app_id also has
  // to accept it as a URL scheme. The mobile list is empty.
  config.plugins = {
      {"deep-link",
       {{"desktop", {{"schemes", fw::Json::array({std::string(settings.app_id)})}}}, {"mobile", fw::Json::array()}}},
      {"ornix", ornix},
  };
  return config;
}

std::expected<fw::Context, std::string> build_context(const BuildSettings& settings,
                                                      std::unique_ptr<fw::AssetProvider> assets) {
  fw::Context context;
  // The assets are moved only after the configuration succeeds. On failure, the unique_ptr
  // argument is destroyed when the function returns.
  context.config = ORNIX_TRY(app_config(settings));
  context.assets = std::move(assets);
  return context;
}

}  // namespace lib
