// The only forms in which the shell's log lines show a URL: no query,
// fragment, port or user information, and no signed file-asset path.
#pragma once

#include <string>

#include "framework/url.h"

namespace shell {

// scheme://host/path with everything from "/file-assets/" on replaced by
// "/file-assets/…"; scheme:… for URLs without a host.
std::string loggable(const fw::Url& url);

// scheme://host/path, the full path.
std::string deep_link_loggable(const fw::Url& url);

}  // namespace shell
