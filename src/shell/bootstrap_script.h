#pragma once

#include <string_view>

namespace shell {

// The in-page bootstrap script as shipped, with its placeholder unreplaced.
std::string_view bootstrap_script();

}  // namespace shell
