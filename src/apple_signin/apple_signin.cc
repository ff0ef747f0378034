#include "apple_signin/apple_signin.h"

namespace apple_signin {

std::expected<fw::Json, std::string> native_apple_sign_in(const std::string&) {
  return std::unexpected("Sign in with Apple is not available on this platform");
}

}  // namespace apple_signin
