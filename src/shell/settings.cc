/*
 * Reads one string member of the "ornix" object in the plugin settings and returns nullopt for any
 * other shape.
 */
#include "shell/settings.h"

namespace shell {

std::optional<std::string> shell_setting(const fw::Json& plugins, std::string_view name) {
  // A plugins value that is not an object, or has no members, yields nullopt.
  if (!plugins.is_object() || plugins.empty()) return std::nullopt;
  auto section = plugins.find("ornix");
  if (section == plugins.end() || !section->is_object()) return std::nullopt;
  auto member = section->find(std::string(name));
  // Numbers, null, objects and arrays count as absent, and names match case-sensitively. An empty
  // string is returned as a value.
  if (member == section->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> shell_setting(const fw::App& app, std::string_view name) {
  return shell_setting(app.config().plugins, name);
}

}  // namespace shell
