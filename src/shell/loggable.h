// The only forms in which the shell's log lines show a URL: no query,
// fragment, port or user information, and no signed file-asset path. Built
// from a parsed URL, they hold no control character, '?', '#' or '@' (a path's
// '@' is written %40), and an IPv6 host keeps its brackets.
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
