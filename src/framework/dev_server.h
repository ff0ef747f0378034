// The development shell: pages of the app origin answered by a development
// server on this machine instead of the web build, so that a page edited on
// disk reloads in the real window with the real command bridge.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/url.h"

namespace fw {

// A development server address: "http://<loopback host>:<port>", nothing
// after the port but an optional "/". Whatever it serves runs with the app
// origin's rights (every command the bridge grants), so only this machine
// may serve it. Answers the address as "http://host:port".
std::expected<std::string, std::string> parse_dev_server(std::string_view text);

// The server's address of one app-origin request ("ornix://localhost/src/a.ts?t=1"
// becomes "<server>/src/a.ts?t=1"): the path and query exactly as the page
// sent them, never a fragment. Other hosts, ports or user information fail.
std::expected<std::string, std::string> dev_server_request_url(std::string_view server, std::string_view app_url);

}  // namespace fw
