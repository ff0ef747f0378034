#pragma once

#include <expected>
#include <string>

#include "framework/app.h"

namespace shell {

// Prints the calling window's web view; the page decides what is visible first.
// The dialog starts from what was chosen in the last print (kept across launches).
std::expected<void, std::string> native_print(fw::App& app, fw::Window& window);

}  // namespace shell
