#pragma once

#include "base/build_settings.h"

namespace lib {

// Starts the application with the executable's deployment settings (which
// must outlive it) and returns when its event loop has ended.
int run(int argc, char** argv, const BuildSettings& settings);

}  // namespace lib
