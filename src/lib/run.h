#pragma once

namespace lib {

// Starts the application and returns when its event loop has ended.
int run(int argc, char** argv);

}  // namespace lib
