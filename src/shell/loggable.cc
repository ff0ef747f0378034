#include "shell/loggable.h"

namespace shell {

std::string loggable(const fw::Url& url) {
  if (!url.host()) return url.scheme() + ":\u2026";
  std::string path = url.path();
  static constexpr std::string_view kAssets = "/file-assets/";
  if (auto at = path.find(kAssets); at != std::string::npos) path = path.substr(0, at) + "/file-assets/\u2026";
  return url.scheme() + "://" + *url.host() + path;
}

std::string deep_link_loggable(const fw::Url& url) {
  return url.scheme() + "://" + url.host().value_or("") + url.path();
}

}  // namespace shell
