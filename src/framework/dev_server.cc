#include "framework/dev_server.h"

#include <charconv>

#include "framework/try.h"

namespace fw {
namespace {

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // A dotted IPv4 address in 127.0.0.0/8, four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (!host.empty()) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // A trailing dot, as in "127.0.0.1.", leaves an empty remainder and is refused.
    if (host.empty()) return false;
  }
  return parts == 4;
}

}  // namespace

std::expected<std::string, std::string> parse_dev_server(std::string_view text) {
  const Url url = ORNIX_TRY(Url::parse(text));
  if (url.scheme() != "http") return std::unexpected("must be an http address");
  if (!url.username().empty() || url.password()) return std::unexpected("must not carry user information");
  if (!loopback_host(url.host().value_or(""))) return std::unexpected("must be on this machine (a loopback address)");
  if (!url.port()) return std::unexpected("must name its port");
  if ((url.path() != "/" && !url.path().empty()) || url.query() || url.fragment())
    return std::unexpected("must be an origin, without a path");
  std::string host = *url.host();
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(*url.port());
}

std::expected<std::string, std::string> dev_server_request_url(std::string_view server, std::string_view app_url) {
  const Url url = ORNIX_TRY(Url::parse(app_url));
  if (url.scheme() != "ornix" || url.host() != "localhost" || url.port() || !url.username().empty() || url.password())
    return std::unexpected("not an address of the app origin");
  std::string path = url.path().empty() ? "/" : url.path();
  if (!path.starts_with('/')) return std::unexpected("not an address of the app origin");
  std::string target = std::string(server) + path;
  if (url.query()) target += "?" + *url.query();
  // What was checked is what is asked for: the server's origin, this path.
  auto parsed = Url::parse(target);
  auto origin = Url::parse(server);
  // The reparse catches a path that would read as something else once joined, such as
  // "//evil.example/x". The result must come back with the server's origin, the identical path and
  // query, and no fragment.
  if (!parsed || !origin || !parsed->same_origin(*origin) || parsed->path() != path || parsed->query() != url.query() ||
      parsed->fragment())
    return std::unexpected("the address cannot be asked of the development server");
  return target;
}

}  // namespace fw
