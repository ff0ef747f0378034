/*
 * Sign in with Apple always fails here with an error answer.
 */
#include "adapters/adapters.h"

extern "C" void ornix_apple_sign_in(const char*, ornix_result_fn done, void* context) {
  done(context, R"({"error":"Sign in with Apple is not available on this platform"})");
}
