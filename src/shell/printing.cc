#include "shell/printing.h"

namespace shell {

std::expected<void, std::string> native_print(fw::Window& window) { return window.print(); }

}  // namespace shell
