// Every command a page can call: the application's own, one row each in
// commands.cc, and the framework's core and URL-opener commands
// (framework/core/commands.cc). Rows say how a command runs, who may call it
// and what it reads; the page's TypeScript declarations are written from them.
#pragma once

#include <span>

#include "framework/command.h"

namespace lib {

// The application's own commands.
std::span<const fw::Command> app_commands();

// The application's commands and the framework's, as the bridge admits them.
const fw::Registry& registry();

}  // namespace lib
