/*
 * Derives a command's name from the request path by dropping one leading slash and
 * percent-decoding the rest, and its argument object from the body. The body's depth and value
 * count are checked on the raw text first, so only a body within both limits is parsed, and only
 * an object is accepted.
 */
#include "framework/command_request.h"

namespace fw {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string command_name(std::string_view request_path) {
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  std::string name;
  name.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    // A '%' is decoded only when two hex digits follow it; "%zz" and a trailing "%4" stay as text.
    if (c == '%' && i + 2 < request_path.size() && hex_digit(request_path[i + 1]) >= 0 &&
        hex_digit(request_path[i + 2]) >= 0) {
      // "%3A" gives 3*16+10 = 58, ':'; "%00" keeps a NUL inside the name.
      name += static_cast<char>(hex_digit(request_path[i + 1]) * 16 + hex_digit(request_path[i + 2]));
      i += 2;
    } else {
      name += c;
    }
  }
  return name;
}

std::expected<Json, std::string> command_arguments(std::string_view command, std::string_view body) {
  if (body.empty()) return Json::object();
  const std::string name(command);
  if (nested_deeper_than(body, kMaxJsonDepth))
    return std::unexpected("the arguments of command " + name + " are nested deeper than " +
                           std::to_string(kMaxJsonDepth) + " levels");
  if (holds_more_values_than(body, kMaxArgumentValues))
    return std::unexpected("the arguments of command " + name + " hold more than " +
                           std::to_string(kMaxArgumentValues) + " values");
  // Lone surrogates are replaced before parsing, since the parser refuses them.
  auto parsed = parse_json(replace_lone_surrogates(body), DuplicateKeys::Allow);
  if (!parsed) return std::unexpected("invalid JSON in the arguments of command " + name + ": " + parsed.error());
  if (!parsed->is_object()) return std::unexpected("the arguments of command " + name + " must be a JSON object");
  return std::move(*parsed);
}

}  // namespace fw
