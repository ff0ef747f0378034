// Switches that only test executables use.
#pragma once

#include <string>

#include "framework/app.h"

namespace fw {

// Print jobs write PDF files into `directory` instead of showing the dialog.
void testing_print_to_file(std::string directory);

// The next print-to-file job uses `setup` as if a person had chosen it in
// the print dialog (the printer stays the file).
void testing_print_choice(PrintSetup setup);

// On SIGUSR1 the main window draws itself into the PNG file `path` as GTK
// would put it on the screen, and logs "[framework::testing] snapshot N"
// (N counts from 1): the same proof of drawing on every display server.
void testing_snapshot_on_signal(std::string path);

// A script injected after the window's own scripts into every main-frame
// document, so tests can drive a real web client as a user would.
void testing_add_init_script(std::string script);

}  // namespace fw
