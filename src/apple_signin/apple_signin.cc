#include "apple_signin/apple_signin.h"

#include <future>
#include <memory>

#include "apple_signin/apple_signin_internal.h"
#include "framework/try.h"
#include "framework/utf8.h"

namespace apple_signin {
namespace {

fw::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? fw::OrderedJson(*text) : fw::OrderedJson(nullptr);
}

// A member that must be a string or null when present.
std::expected<std::optional<std::string>, std::string> text_member(const fw::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(std::string("invalid type: ") + it->type_name() + ", expected a string at key \"" + key +
                           "\"");
  return it->get<std::string>();
}

}  // namespace

fw::OrderedJson to_json(const AppleSignInResult& result) {
  fw::OrderedJson json = fw::OrderedJson::object();
  json["cancelled"] = result.cancelled;
  json["identityToken"] = optional_text(result.identity_token);
  json["authorizationCode"] = optional_text(result.authorization_code);
  json["user"] = optional_text(result.user);
  json["email"] = optional_text(result.email);
  json["firstName"] = optional_text(result.first_name);
  json["lastName"] = optional_text(result.last_name);
  return json;
}

std::expected<AppleSignInResult, std::string> parse_result(std::string_view answer) {
  const fw::Json value = ORNIX_TRY(fw::parse_json(answer, fw::DuplicateKeys::Allow));
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected a sign-in result object");
  if (auto error = value.find("error"); error != value.end() && error->is_string()) {
    return std::unexpected(error->get<std::string>());
  }
  AppleSignInResult result;
  if (auto cancelled = value.find("cancelled"); cancelled != value.end()) {
    if (!cancelled->is_boolean())
      return std::unexpected(std::string("invalid type: ") + cancelled->type_name() +
                             ", expected a boolean at key \"cancelled\"");
    result.cancelled = cancelled->get<bool>();
  }
  struct Field {
    const char* key;
    std::optional<std::string> AppleSignInResult::*member;
  };
  static constexpr Field kFields[] = {
      {"identityToken", &AppleSignInResult::identity_token},
      {"authorizationCode", &AppleSignInResult::authorization_code},
      {"user", &AppleSignInResult::user},
      {"email", &AppleSignInResult::email},
      {"firstName", &AppleSignInResult::first_name},
      {"lastName", &AppleSignInResult::last_name},
  };
  for (const auto& field : kFields) {
    result.*field.member = ORNIX_TRY(text_member(value, field.key));
  }
  return result;
}

namespace imp {

SignInFn& adapter() {
  static SignInFn fn = ornix_apple_sign_in;
  return fn;
}

void on_done(void* context, const char* json_answer) {
  std::unique_ptr<std::promise<std::string>> sender(static_cast<std::promise<std::string>*>(context));
  sender->set_value(json_answer == nullptr ? std::string("{}") : fw::utf8_lossy(json_answer));
}

void drop(void* context) { delete static_cast<std::promise<std::string>*>(context); }

std::expected<AppleSignInResult, std::string> sign_in(const std::string& nonce) {
  auto sender = std::make_unique<std::promise<std::string>>();
  auto answer = sender->get_future();
  adapter()(nonce.c_str(), on_done, sender.release());
  std::string text;
  try {
    text = answer.get();
  } catch (const std::future_error&) {
    return std::unexpected("Sign in with Apple call was dropped");
  }
  return parse_result(text);
}

}  // namespace imp

std::expected<fw::OrderedJson, std::string> native_apple_sign_in(const std::string& nonce_sha256) {
  std::string nonce(fw::trim_white_space(fw::utf8_lossy(nonce_sha256)));
  if (nonce.empty()) return std::unexpected("nonce is required");
  std::erase(nonce, '\0');
  return to_json(ORNIX_TRY(imp::sign_in(nonce)));
}

}  // namespace apple_signin
