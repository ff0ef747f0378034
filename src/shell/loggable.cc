#include "shell/loggable.h"

namespace shell {
namespace {

// A parsed URL's path holds no control character, '?' or '#'; its '@' is
// written as an escape, so that nothing in a logged URL reads as user
// information.
std::string loggable_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '@')
      out += "%40";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string loggable(const fw::Url& url) {
  if (!url.host()) return url.scheme() + ":\u2026";
  std::string path = loggable_path(url.path());
  static constexpr std::string_view kAssets = "/file-assets/";
  if (auto at = path.find(kAssets); at != std::string::npos) path = path.substr(0, at) + "/file-assets/\u2026";
  return url.scheme() + "://" + *url.host() + path;
}

std::string deep_link_loggable(const fw::Url& url) {
  return url.scheme() + "://" + url.host().value_or("") + loggable_path(url.path());
}

}  // namespace shell
