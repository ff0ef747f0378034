# Project-wide compiler settings, applied through one interface target so that
# third-party code built in the tree is not affected.
add_library(ornix_options INTERFACE)
target_compile_options(ornix_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  -Wno-missing-field-initializers)
if(ORNIX_WERROR)
  target_compile_options(ornix_options INTERFACE -Werror)
endif()
if(ORNIX_SANITIZE)
  target_compile_options(ornix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(ornix_options INTERFACE -fsanitize=address,undefined)
endif()
