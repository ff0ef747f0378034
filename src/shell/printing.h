#pragma once

#include <expected>
#include <string>

#include "framework/app.h"

namespace shell {

// Prints the calling window's web view; the page decides what is visible first.
std::expected<void, std::string> native_print(fw::Window& window);

}  // namespace shell
