#pragma once

#include <expected>
#include <string>

#include "framework/json.h"

namespace apple_signin {

// Asynchronous command: blocks until the adapter answers. The result is
// {"cancelled", "identityToken", "authorizationCode", "user", "email",
// "firstName", "lastName"}, in that order.
std::expected<fw::OrderedJson, std::string> native_apple_sign_in(const std::string& nonce_sha256);

}  // namespace apple_signin
