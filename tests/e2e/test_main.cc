// The shell as tests run it: the product's libraries with test settings and
// the test pages as the built-in web build.
#include <cstdlib>

#include "framework/testing_hooks.h"
#include "lib/run.h"

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ORNIX_TEST_PRINT_DIR"); dir != nullptr && dir[0] != '\0')
    fw::testing_print_to_file(dir);
  return lib::run(argc, argv);
}
