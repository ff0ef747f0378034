// Switches that only test executables use.
#pragma once

#include <string>

namespace fw {

// Print jobs write PDF files into `directory` instead of showing the dialog.
void testing_print_to_file(std::string directory);

}  // namespace fw
