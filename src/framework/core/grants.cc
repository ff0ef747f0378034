/*
 * Builds the default core grants: one AclGrant for each command name in a fixed table, all named
 * "plugin:" area "|" command. The table covers the app, event, image, menu, path, resources, tray,
 * webview and window areas. It also holds "plugin:event|unlisten" next to "plugin:app|unlisten".
 */
#include "framework/core/grants.h"

#include <string_view>

namespace fw {

std::vector<AclGrant> default_core_grants() {
  // Static and constexpr, so the names exist once for the program; each call still builds a fresh
  // vector.
  static constexpr std::string_view kCommands[] = {
      "plugin:app|info",
      "plugin:app|listen",
      "plugin:app|unlisten",
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|create",
      "plugin:menu|insert",
      "plugin:menu|remove",
      "plugin:menu|change",
      "plugin:menu|items",
      "plugin:menu|popup",
      "plugin:menu|set_app_menu",
      "plugin:menu|set_window_menu",
      "plugin:menu|set_help_menu",
      "plugin:path|base_dir",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|split",
      "plugin:path|is_absolute",
      "plugin:resources|close",
      "plugin:tray|create",
      "plugin:tray|find",
      "plugin:tray|remove",
      "plugin:tray|set_icon",
      "plugin:tray|set_menu",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:webview|list",
      "plugin:webview|position",
      "plugin:webview|size",
      "plugin:webview|toggle_devtools",
      "plugin:window|list",
      "plugin:window|title",
      "plugin:window|theme",
      "plugin:window|scale_factor",
      "plugin:window|position",
      "plugin:window|size",
      "plugin:window|state",
      "plugin:window|monitors",
      "plugin:window|cursor_position",
      "plugin:window|toggle_maximize",
  };
  std::vector<AclGrant> grants;
  // Every grant gets an empty url_schemes list; the vector keeps the table's order.
  for (auto command : kCommands) grants.push_back({.command = std::string(command), .url_schemes = {}});
  return grants;
}

}  // namespace fw
