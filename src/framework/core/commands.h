// The commands the framework offers pages besides the application's own:
// the core areas ("plugin:app|info", "plugin:menu|create", …) and the URL
// opener's. Each is one row (framework/command.h); the application puts the
// tables it wants into its registry.
#pragma once

#include <span>

#include "framework/command.h"

namespace fw {

// The core areas: application, events, images, menus, paths, resources, the
// tray, web views and windows (read-only queries and the maximise toggle).
std::span<const Command> core_commands();

// The URL opener: opening a URL with the system's handler (mailto, tel, http
// and https only) and revealing a file in the file manager.
std::span<const Command> opener_commands();

}  // namespace fw
