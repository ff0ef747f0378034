// The shell as tests run it: the product's libraries with test settings, a
// built-in web build of the test's choosing (test pages, or the real web
// client), optional print-to-file, an optional driving script and a shorter
// wait before the update check, a snapshot of the window on a signal and a
// print dialog choice played as a person's.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/build_settings.h"
#include "framework/testing_hooks.h"
#include "lib/run.h"
#include "shell/kept_settings.h"
#include "web_bundle/web_bundle.h"

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ORNIX_TEST_PRINT_DIR"); dir != nullptr && dir[0] != '\0')
    fw::testing_print_to_file(dir);
  if (const char* path = std::getenv("ORNIX_TEST_SCRIPT"); path != nullptr && path[0] != '\0') {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    fw::testing_add_init_script(text.str());
  }
  if (const char* path = std::getenv("ORNIX_TEST_SNAPSHOT"); path != nullptr && path[0] != '\0')
    fw::testing_snapshot_on_signal(path);
  if (const char* choice = std::getenv("ORNIX_TEST_PRINT_CHOICE"); choice != nullptr && choice[0] != '\0') {
    auto setup = shell::parse_print_setup(choice);
    if (!setup) fw::fatal("ORNIX_TEST_PRINT_CHOICE: " + setup.error());
    fw::testing_print_choice(*setup);
  }
  if (const char* ms = std::getenv("ORNIX_TEST_UPDATE_DELAY_MS"); ms != nullptr && ms[0] != '\0')
    web_bundle::testing_set_update_check_delay(std::chrono::milliseconds(std::atoi(ms)));
  return lib::run(argc, argv, build_settings());
}
