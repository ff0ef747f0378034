/*
 * Logs the message, copies it to stderr, then ends the process at once with status 1, skipping
 * exit handlers.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "framework/log.h"

namespace fw {

[[noreturn]] void fatal(std::string_view message) {
  log::error("framework", std::string("fatal: ") + std::string(message));
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace fw
