// Internals of the sign-in bridge, visible to its tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapters.h"
#include "framework/json.h"

namespace apple_signin {

struct AppleSignInResult {
  bool cancelled = false;
  std::optional<std::string> identity_token;
  std::optional<std::string> authorization_code;
  std::optional<std::string> user;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

fw::OrderedJson to_json(const AppleSignInResult& result);

// The adapter answer as a result, or the text the command fails with.
std::expected<AppleSignInResult, std::string> parse_result(std::string_view answer);

namespace imp {

// The adapter function the bridge calls; unit tests put a scripted one in its place.
using SignInFn = void (*)(const char* nonce, ornix_result_fn done, void* context);
SignInFn& adapter();

void on_done(void* context, const char* json_answer);
// Frees a request's context without answering: the adapter gave up on it.
void drop(void* context);
std::expected<AppleSignInResult, std::string> sign_in(const std::string& nonce);

}  // namespace imp
}  // namespace apple_signin
